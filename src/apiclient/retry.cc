#include "apiclient/retry.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "apiclient/outcome.h"

namespace apiclient {
namespace {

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

std::pair<bool, util::Duration> BackoffRetryPolicy::Retry(util::Duration* delay, int attempt,
                                                          const HTTPResponse* response,
                                                          const util::Error& transport) {
  return RetryRequest("", delay, attempt, response, transport);
}

std::pair<bool, util::Duration> BackoffRetryPolicy::RetryRequest(std::string_view method,
                                                                 util::Duration* /*delay*/,
                                                                 int attempt,
                                                                 const HTTPResponse* response,
                                                                 const util::Error& transport) {
  const std::pair<bool, util::Duration> stop{false, util::Duration::zero()};
  const Outcome outcome = ClassifyOutcome(response, transport, time(nullptr));
  const bool start_up = answers_ < kSettled;
  if (outcome.kind() == OutcomeKind::kAnswer) ++answers_;
  if (attempt >= retries_ || !outcome.MayResend(method)) return stop;
  if (outcome.retry_after) {
    if (*outcome.retry_after > kLongestRetryAfter) return stop;
    return {true, *outcome.retry_after};
  }
  // Whole milliseconds, so the retry line reads "Retrying request in 734ms".
  const double drawn = std::clamp(random_(), 0.0, 1.0);
  const auto in_ms = [](util::Duration d) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  if (outcome.kind() == OutcomeKind::kRefused && attempt > 0) {
    // Refused again: from the upper half of the bound, so that the request
    // waits out the spell (or the start-up burst) of refusals it met.
    const double bound =
        in_ms(start_up ? Bound(kStartUpBase, attempt) : Bound(kRefusalBase, 2 * attempt));
    return {true, std::chrono::milliseconds(std::llround(bound / 2 + drawn * bound / 2))};
  }
  if (outcome.kind() == OutcomeKind::kRefused) {
    return {true, std::chrono::milliseconds(std::llround(drawn * in_ms(kRefusalBase)))};
  }
  return {true,
          std::chrono::milliseconds(std::llround(drawn * in_ms(Bound(kTroubleBase, attempt))))};
}

bool BackoffRetryPolicy::Served() const {
  if (judged_ < kJudged) return false;
  const size_t n = std::min(judged_, kLately);
  const auto refused = static_cast<double>(std::count(lately_.begin(), lately_.begin() + n, true));
  return refused < kServedBelow * static_cast<double>(n);
}

util::Duration BackoffRetryPolicy::Draw(util::Duration bound) {
  const double drawn = std::clamp(random_(), 0.0, 1.0);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(bound).count();
  return std::chrono::milliseconds(std::llround(drawn * static_cast<double>(ms)));
}

std::optional<util::Duration> BackoffRetryPolicy::ResendUncounted(const Outcome& outcome,
                                                                  int free) {
  const bool refused = outcome.kind() == OutcomeKind::kRefused;
  const bool served = Served();
  lately_[judged_++ % kLately] = refused;
  if (retries_ == 0 || !refused || outcome.retry_after || !served || free >= kUncounted) {
    return std::nullopt;
  }
  return Draw(kRefusalBase);
}

std::pair<bool, util::Duration> BackoffRetryPolicy::ShouldRetry(int status) {
  HTTPResponse response;
  response.StatusCode = status;
  const Outcome outcome = ClassifyOutcome(&response, {}, 0);
  if (!outcome.MayResend("GET")) return {false, util::Duration::zero()};
  return {true, outcome.rules().trouble ? kTroubleBase : kRefusalBase};
}

bool RetryBudget::TakeRetry() {
  // The division rounds down: after 95 requests the limit is 30 + 9 = 39 retries.
  if (retries_ >= kFreeRetries + requests_ * kPercentOfRequests / 100) return false;
  ++retries_;
  return true;
}

}  // namespace apiclient
