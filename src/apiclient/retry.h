// Retry strategies: asked after every attempt of a request whether to send
// it again and after how long.
#ifndef QSR_APICLIENT_RETRY_H_
#define QSR_APICLIENT_RETRY_H_

#include <chrono>
#include <string>
#include <utility>

#include "apiclient/transport.h"
#include "util/error.h"
#include "util/format.h"

namespace apiclient {

class RetryStrategy {
 public:
  virtual ~RetryStrategy() = default;
  // Called after attempt `attempt` (from 0) with the delay this strategy
  // returned the time before (0 before the first call), the attempt's
  // response (null when none arrived) and its transport error. Gives
  // (send again, the delay to wait first).
  virtual std::pair<bool, util::Duration> Retry(util::Duration* delay, int attempt,
                                                const HTTPResponse* response,
                                                const util::Error& transport) = 0;
  // For strategies that judge by status code; the client never calls it.
  virtual std::pair<bool, util::Duration> ShouldRetry(int status) = 0;
  // Whether requests of this method are the strategy's to judge at all; the
  // client asks Retry only for those. Every method by default.
  virtual bool RetriesMethod(const std::string& /*method*/) const { return true; }
};

// Never sends again.
class NeverRetryPolicy : public RetryStrategy {
 public:
  std::pair<bool, util::Duration> Retry(util::Duration*, int, const HTTPResponse*,
                                        const util::Error&) override {
    return {false, util::Duration::zero()};
  }
  std::pair<bool, util::Duration> ShouldRetry(int) override {
    return {false, util::Duration::zero()};
  }
};

// Sends a GET again, at most `retries` times, after an answer of 429, 502,
// 503 or 504, or after a transport failure that left it unanswered (the
// connection reset or timed out before any byte of an answer; see
// NoAnswerError). The waits double from one second (1 s, 2 s, 4 s, ...) up
// to 30 s each; an answer's Retry-After (seconds or an HTTP date) of up to
// 60 s is waited instead, and a longer one ends the retrying: the answer
// then stands. Other methods are never sent again.
class BackoffRetryPolicy : public RetryStrategy {
 public:
  static constexpr util::Duration kFirstWait = std::chrono::seconds(1);
  static constexpr util::Duration kLongestWait = std::chrono::seconds(30);
  static constexpr util::Duration kLongestRetryAfter = std::chrono::seconds(60);

  explicit BackoffRetryPolicy(int retries) : retries_(retries) {}

  std::pair<bool, util::Duration> Retry(util::Duration* delay, int attempt,
                                        const HTTPResponse* response,
                                        const util::Error& transport) override;
  std::pair<bool, util::Duration> ShouldRetry(int status) override;
  bool RetriesMethod(const std::string& method) const override { return method == "GET"; }

 private:
  int retries_;
};

// The wait a Retry-After value asks for: delta seconds or an HTTP date
// (against `now`, seconds since the epoch). False when the value is neither.
bool ParseRetryAfter(std::string_view value, int64_t now, util::Duration* wait);

}  // namespace apiclient

#endif  // QSR_APICLIENT_RETRY_H_
