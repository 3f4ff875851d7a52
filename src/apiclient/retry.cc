#include "apiclient/retry.h"

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace apiclient {
namespace {

bool IsRetriedStatus(int code) { return code == 429 || code == 502 || code == 503 || code == 504; }

}  // namespace

bool ParseRetryAfter(std::string_view value, int64_t now, util::Duration* wait) {
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  if (value.empty()) return false;
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    if (value.size() > 9) {  // beyond any wait anyone takes
      *wait = std::chrono::hours(24 * 365);
      return true;
    }
    *wait = std::chrono::seconds(std::strtoll(std::string(value).c_str(), nullptr, 10));
    return true;
  }
  // An HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT".
  std::string text(value);
  struct tm tm = {};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return false;
  int64_t at = static_cast<int64_t>(timegm(&tm));
  *wait = std::chrono::seconds(std::max<int64_t>(0, at - now));
  return true;
}

std::pair<bool, util::Duration> BackoffRetryPolicy::Retry(util::Duration* /*delay*/, int attempt,
                                                          const HTTPResponse* response,
                                                          const util::Error& transport) {
  const std::pair<bool, util::Duration> stop{false, util::Duration::zero()};
  if (attempt >= retries_) return stop;
  if (response != nullptr ? !IsRetriedStatus(response->StatusCode)
                          : !transport.Is(NoAnswerError())) {
    return stop;
  }
  util::Duration wait = kLongestWait;
  if (attempt < 5) wait = std::min(kLongestWait, kFirstWait * (int64_t{1} << attempt));
  if (response != nullptr) {
    util::Duration asked;
    std::string retry_after = response->HeaderValue("Retry-After");
    if (!retry_after.empty() && ParseRetryAfter(retry_after, time(nullptr), &asked)) {
      if (asked > kLongestRetryAfter) return stop;
      wait = asked;
    }
  }
  return {true, wait};
}

std::pair<bool, util::Duration> BackoffRetryPolicy::ShouldRetry(int status) {
  if (!IsRetriedStatus(status)) return {false, util::Duration::zero()};
  return {true, kFirstWait};
}

}  // namespace apiclient
