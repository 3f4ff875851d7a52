#include "adapter/request_settings.h"

#include <string_view>

#include "util/format.h"

namespace adapter {
namespace {

util::Error ReadWholeNumber(const std::function<const char*(const char*)>& getenv, const char* name,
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
  if (util::Error err = ReadWholeNumber(getenv, "QUARMOND_SCA_PARALLEL_REQUESTS", 1, 64,
                                        &read.parallel_requests)) {
    return err;
  }
  if (util::Error err = ReadWholeNumber(getenv, "QUARMOND_SCA_RETRIES", 0, 10, &read.retries)) {
    return err;
  }
  *settings = read;
  return {};
}

}  // namespace adapter
