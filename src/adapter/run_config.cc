#include "adapter/run_config.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "apiclient/retry.h"
#include "apiclient/transport.h"

namespace adapter {
namespace {

// Unset and empty both come out as empty text; building a std::string from null would be undefined
// behaviour.
std::string Variable(const std::function<const char*(const char*)>& getenv, const char* name) {
  const char* value = getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

// The most transfer threads one may ask for.
constexpr int kMostTransferThreads = 16;

// QUARMOND_SCA_TRANSFER_THREADS: unset or empty is 0 (the cores decide);
// 1 keeps the transfers on the program's own thread.
util::Error ReadTransferThreads(const std::function<const char*(const char*)>& getenv,
                                int* threads) {
  const std::string value = Variable(getenv, "QUARMOND_SCA_TRANSFER_THREADS");
  *threads = 0;
  if (value.empty()) return {};
  int n = 0;
  for (char c : value) {
    if (c < '0' || c > '9' || n > kMostTransferThreads) {
      n = -1;
      break;
    }
    n = n * 10 + (c - '0');
  }
  if (n < 0 || n > kMostTransferThreads) {
    return util::Errorf("QUARMOND_SCA_TRANSFER_THREADS must be a whole number from 0 to %d, not %q",
                        kMostTransferThreads, value);
  }
  *threads = n;
  return {};
}

// The request trace's writer: each line whole on standard error.
void TraceToStandardError(std::string_view line) {
  std::string out(line);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
}

util::Error ReadTrace(const std::function<const char*(const char*)>& getenv,
                      std::function<void(std::string_view)>* trace) {
  const std::string value = Variable(getenv, "QUARMOND_SCA_TRACE");
  if (!value.empty() && value != "0" && value != "1")
    return util::Errorf("QUARMOND_SCA_TRACE must be 0 or 1, not %q", value);
  *trace = nullptr;
  if (value == "1") *trace = TraceToStandardError;
  return {};
}

// The units of a duration and their length in nanoseconds; the longer
// names first, so "ms" is not read as "m".
struct Unit {
  std::string_view name;
  double nanoseconds;
};
constexpr Unit kUnits[] = {
    {"ns", 1}, {"us", 1e3}, {"\xc2\xb5s", 1e3}, {"ms", 1e6}, {"h", 3600e9}, {"m", 60e9}, {"s", 1e9},
};
constexpr double kLongestNanoseconds = 100000 * 3600e9;  // 100,000 hours

// Reads one number and its unit off the front of `text`, in nanoseconds.
bool ReadTerm(std::string_view* text, double* nanoseconds) {
  size_t n = 0;
  double value = 0;
  bool digits = false;
  while (n < text->size() && (*text)[n] >= '0' && (*text)[n] <= '9') {
    value = value * 10 + ((*text)[n++] - '0');
    digits = true;
    if (value > kLongestNanoseconds) return false;
  }
  if (n < text->size() && (*text)[n] == '.') {
    ++n;
    for (double scale = 0.1; n < text->size() && (*text)[n] >= '0' && (*text)[n] <= '9';
         scale /= 10) {
      value += ((*text)[n++] - '0') * scale;
      digits = true;
    }
  }
  if (!digits) return false;
  text->remove_prefix(n);
  for (const Unit& unit : kUnits) {
    if (text->substr(0, unit.name.size()) == unit.name) {
      text->remove_prefix(unit.name.size());
      *nanoseconds = value * unit.nanoseconds;
      return true;
    }
  }
  return false;
}

util::Error ReadRunTimeout(const std::function<const char*(const char*)>& getenv,
                           util::Duration* out) {
  const std::string text = Variable(getenv, "QUARMOND_SCA_RUN_TIMEOUT");
  if (text.empty()) {
    *out = util::Duration::zero();
    return {};
  }
  if (!ParseDuration(text, out)) {
    return util::Errorf(
        "QUARMOND_SCA_RUN_TIMEOUT must be a duration such as 90s, 15m or 1h30m, not %q", text);
  }
  return {};
}

}  // namespace

bool ParseDuration(std::string_view text, util::Duration* out) {
  if (text.empty()) return false;
  double total = 0;
  while (!text.empty()) {
    double term = 0;
    if (!ReadTerm(&text, &term)) return false;
    total += term;
    if (total > kLongestNanoseconds) return false;
  }
  const auto nanoseconds = static_cast<int64_t>(total);
  if (nanoseconds <= 0) return false;
  *out = std::chrono::nanoseconds(nanoseconds);
  return true;
}

util::Error ReadRunConfig(const std::function<const char*(const char*)>& getenv,
                          RunConfig* config) {
  RequestSettings requests;
  if (util::Error err = ReadRequestSettings(getenv, &requests)) return err;
  std::function<void(std::string_view)> trace;
  if (util::Error err = ReadTrace(getenv, &trace)) return err;
  int threads = 0;
  if (util::Error err = ReadTransferThreads(getenv, &threads)) return err;
  util::Duration run_timeout;
  if (util::Error err = ReadRunTimeout(getenv, &run_timeout)) return err;
  config->trace = std::move(trace);
  config->requests = requests;
  config->transfer_threads = threads;
  config->run_timeout = run_timeout;
  config->ca_file = Variable(getenv, "SSL_CERT_FILE");
  config->ca_dir = Variable(getenv, "SSL_CERT_DIR");
  config->console.no_color = Variable(getenv, "NO_COLOR");
  config->console.term = Variable(getenv, "TERM");
  return {};
}

const RunConfig& DefaultRunConfig() {
  static const RunConfig config;
  return config;
}

std::vector<apiclient::Option> ClientOptions(const RunConfig& config) {
  std::vector<apiclient::Option> options;
  const RequestSettings& settings = config.requests;
  const RequestSettings defaults;
  if (settings.parallel_requests > 1 || settings.request_timeout != defaults.request_timeout ||
      settings.ahead_budget_bytes != defaults.ahead_budget_bytes || !config.ca_file.empty() ||
      !config.ca_dir.empty() || config.trace) {
    apiclient::TransportOptions transport;
    transport.Parallel = settings.parallel_requests;
    transport.Threads = config.transfer_threads;
    transport.RequestTimeout = settings.request_timeout;
    transport.AheadBudgetBytes = settings.ahead_budget_bytes;
    transport.CAFile = config.ca_file;
    transport.CADir = config.ca_dir;
    transport.Trace = config.trace;
    options.push_back(apiclient::WithHTTPClient(apiclient::NewHTTPClient(transport)));
  }
  if (settings.retries > 0) {
    auto policy =
        std::make_shared<apiclient::BackoffRetryPolicy>(settings.retries, config.backoff_random);
    options.push_back([policy](apiclient::APIClient& client) {
      client.RetryPolicy = policy;
      client.Pacing = std::make_shared<apiclient::Pacer>();
      client.Budget = std::make_shared<apiclient::RetryBudget>();
    });
  }
  if (config.run_timeout > util::Duration::zero()) {
    options.push_back(apiclient::WithRunLimit(config.run_timeout));
  }
  return options;
}

std::vector<apiclient::Option> ClientOptions(const RequestSettings& settings) {
  RunConfig config;
  config.requests = settings;
  return ClientOptions(config);
}

}  // namespace adapter
