#include "adapter/request_settings.h"

#include <memory>
#include <string_view>

#include "apiclient/retry.h"
#include "apiclient/transport.h"
#include "util/format.h"

namespace adapter {
namespace {

util::Error readWholeNumber(const std::function<const char*(const char*)>& getenv, const char* name,
                            int low, int high, int* out) {
  const char* raw = getenv(name);
  if (raw == nullptr || *raw == '\0') return {};
  std::string_view text(raw);
  bool ok = text.size() <= 9 && text.find_first_not_of("0123456789") == std::string_view::npos;
  int value = 0;
  if (ok) {
    for (char c : text) value = value * 10 + (c - '0');  // nine digits fit
  }
  if (!ok || value < low || value > high) {
    return util::Errorf("%s must be a whole number from %d to %d, not %q", name, low, high, text);
  }
  *out = value;
  return {};
}

}  // namespace

util::Error ReadRequestSettings(const std::function<const char*(const char*)>& getenv,
                                RequestSettings* settings) {
  RequestSettings read;
  if (util::Error err = readWholeNumber(getenv, "QUARMOND_SCA_PARALLEL_REQUESTS", 1, 64,
                                        &read.parallel_requests)) {
    return err;
  }
  if (util::Error err = readWholeNumber(getenv, "QUARMOND_SCA_RETRIES", 0, 10, &read.retries)) {
    return err;
  }
  *settings = read;
  return {};
}

RequestSettings& runRequestSettings() {
  static RequestSettings settings;
  return settings;
}

RetryTime& runRetryTime() {
  static RetryTime time;
  return time;
}

std::vector<apiclient::Option> clientOptions(const RequestSettings& settings,
                                             const RetryTime& time) {
  std::vector<apiclient::Option> options;
  const RequestSettings defaults;
  if (settings.parallel_requests > 1 || settings.request_timeout != defaults.request_timeout ||
      settings.ahead_budget_bytes != defaults.ahead_budget_bytes) {
    apiclient::TransportOptions transport;
    transport.Parallel = settings.parallel_requests;
    transport.RequestTimeout = settings.request_timeout;
    transport.AheadBudgetBytes = settings.ahead_budget_bytes;
    options.push_back(apiclient::WithHTTPClient(apiclient::NewHTTPClient(transport)));
  }
  if (settings.retries > 0) {
    auto policy = std::make_shared<apiclient::BackoffRetryPolicy>(settings.retries, time.random);
    options.push_back([policy](apiclient::APIClient& client) {
      client.RetryPolicy = policy;
      client.Pacing = std::make_shared<apiclient::Pacer>();
      client.Budget = std::make_shared<apiclient::RetryBudget>();
    });
  }
  if (time.clock) options.push_back(apiclient::WithClock(time.clock));
  return options;
}

}  // namespace adapter
