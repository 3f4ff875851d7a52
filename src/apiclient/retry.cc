/*
 * Decides after an attempt whether a request goes again and how long it waits first. Retry checks
 * the attempt count, then the kind of failure, then a wait the server asked for, and draws a
 * random one only when no usable one was given. The caller passes the attempt number, as the
 * policy keeps no count of its own. RetryBudget has separate counters that Retry does not consult,
 * so a caller has to ask both.
 */
#include "apiclient/retry.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

namespace apiclient {
namespace {

bool IsRetriedStatus(int code) { return code == 429 || code == 502 || code == 503 || code == 504; }

// A year: beyond any wait anyone takes, and far inside what a duration in
// nanoseconds holds.
constexpr int64_t kLongestParsedSeconds = int64_t{366} * 24 * 3600;

// A std::function can be copied; the shared engine makes copies draw on from one sequence instead
// of repeating each other's numbers.
BackoffRetryPolicy::Random SeededRandom() {
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
}

}  // namespace

bool ParseRetryAfter(std::string_view value, int64_t now, util::Duration* wait) {
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  if (value.empty()) return false;
  int64_t seconds = 0;
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    for (char c : value) {
      // Bounded at each digit, so the product stays near 316 million and a value of any length
      // cannot overflow.
      seconds = std::min(kLongestParsedSeconds, seconds * 10 + (c - '0'));
    }
  } else {
    // An HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT".
    std::string text(value);
    struct tm tm = {};
    const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    // strptime stops where the format ends, so text left over after GMT makes the value neither
    // form.
    if (end == nullptr || *end != '\0') return false;
    const int64_t at = static_cast<int64_t>(timegm(&tm));
    // Both are well inside 64 bits (a year of four digits is under 2^38
    // seconds), so the difference is exact; only then is it bounded.
    seconds = std::clamp<int64_t>(at - now, 0, kLongestParsedSeconds);
  }
  *wait = std::chrono::seconds(seconds);
  return true;
}

BackoffRetryPolicy::BackoffRetryPolicy(int retries, Random random)
    : retries_(retries), random_(random ? std::move(random) : SeededRandom()) {}

util::Duration BackoffRetryPolicy::Bound(util::Duration base, int attempt) {
  util::Duration bound = base;
  // Doubling stops at the limit, so a large attempt number cannot overflow: from 1 s, attempt 5
  // reaches 32 s and is cut to 30 s.
  for (int i = 0; i < attempt && bound < kLongestWait; ++i) bound *= 2;
  return std::min(bound, kLongestWait);
}

std::pair<bool, util::Duration> BackoffRetryPolicy::Retry(util::Duration* /*delay*/, int attempt,
                                                          const HTTPResponse* response,
                                                          const util::Error& transport) {
  const std::pair<bool, util::Duration> stop{false, util::Duration::zero()};
  // Attempts count from 0, so retries_ of 3 lets attempts 0, 1 and 2 go again: four sends at most.
  if (attempt >= retries_) return stop;
  if (response != nullptr ? !IsRetriedStatus(response->StatusCode)
                          : !transport.Is(NoAnswerError())) {
    return stop;
  }
  if (response != nullptr) {
    util::Duration asked;
    std::string retry_after = response->HeaderValue("Retry-After");
    if (!retry_after.empty() && ParseRetryAfter(retry_after, time(nullptr), &asked)) {
      // A date gone by asks for a wait of zero, which is taken as it is. A value that does not
      // parse falls through to the drawn wait.
      if (asked > kLongestRetryAfter) return stop;
      return {true, asked};
    }
  }
  const bool refused =
      response != nullptr && (response->StatusCode == 429 || response->StatusCode == 503);
  const util::Duration bound = Bound(refused ? kRefusalBase : kTroubleBase, attempt);
  // Whole milliseconds, so the retry line reads "Retrying request in 734ms".
  const double drawn = std::clamp(random_(), 0.0, 1.0);
  // For a refusal at attempt 2 the bound is 400 ms, and 0.5 drawn gives 200 ms.
  const auto wait = std::chrono::milliseconds(std::llround(
      drawn *
      static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(bound).count())));
  return {true, wait};
}

std::pair<bool, util::Duration> BackoffRetryPolicy::ShouldRetry(int status) {
  if (!IsRetriedStatus(status)) return {false, util::Duration::zero()};
  return {true, status == 429 || status == 503 ? kRefusalBase : kTroubleBase};
}

bool RetryBudget::TakeRetry() {
  // The division rounds down: after 95 requests the limit is 30 + 9 = 39 retries.
  if (retries_ >= kFreeRetries + requests_ * kPercentOfRequests / 100) return false;
  ++retries_;
  return true;
}

}  // namespace apiclient
