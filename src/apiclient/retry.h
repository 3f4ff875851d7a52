// Retry strategies: asked after every attempt of a request whether to send
// it again and after how long. Also the retry budget, which bounds how many
// retries a whole run may add to the requests it sends.
#ifndef QSR_APICLIENT_RETRY_H_
#define QSR_APICLIENT_RETRY_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "apiclient/outcome.h"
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
  // What the client asks after each attempt: Retry, told the request's
  // method as well, for strategies whose judgement depends on it (a POST is
  // sent again only when the server did not act on it). By default Retry.
  virtual std::pair<bool, util::Duration> RetryRequest(std::string_view /*method*/,
                                                       util::Duration* delay, int attempt,
                                                       const HTTPResponse* response,
                                                       const util::Error& transport) {
    return Retry(delay, attempt, response, transport);
  }
  // The longest Retry-After this strategy waits as asked; the client holds
  // every request of the run for a refusal's Retry-After up to this long
  // (see Pacer::HoldUntil). Zero: it never waits for one, and nothing is
  // held.
  virtual util::Duration LongestRetryAfter() const { return util::Duration::zero(); }
  // Asked once after every attempt the strategy judges, before Retry:
  // whether the request goes again after the wait given without spending
  // one of its retries, told how many of its attempts so far went again so
  // (`free`). When it does, Retry is not asked, and the attempt after it is
  // judged by Retry as the same retry again (its `attempt` counts only the
  // retries spent). Never, by default.
  virtual std::optional<util::Duration> ResendUncounted(const Outcome& /*outcome*/, int /*free*/) {
    return std::nullopt;
  }
};

// Never sends again.
class NeverRetryPolicy : public RetryStrategy {
 public:
  std::pair<bool, util::Duration> Retry(util::Duration* /*delay*/, int /*attempt*/,
                                        const HTTPResponse* /*response*/,
                                        const util::Error& /*transport*/) override {
    return {false, util::Duration::zero()};
  }
  std::pair<bool, util::Duration> ShouldRetry(int /*status*/) override {
    return {false, util::Duration::zero()};
  }
};

// Sends a request again, at most `retries` times, when the classification of
// its attempt allows it for the request's method (outcome.h,
// Outcome::MayResend): after a refusal (429, 503) or when no connection
// could be made, whatever the method, a POST included, since the server did
// not act on the request; after 502, 504, or a connection lost or a time
// limit reached before any byte of an answer, only an idempotent request.
// Anything else stands. Retry, told no method, judges as for a request that
// is not idempotent.
//
// The wait is drawn at random under a bound that grows with each attempt up
// to 30 s: clients that were refused together do not come back together.
// An answer's Retry-After (seconds or an HTTP date) of up to 60 s is waited
// instead, and a longer one ends the retrying: the answer then stands.
//
// The bound depends on what went wrong and when. A gateway failure (502,
// 504), no connection or a lost or silent one means a server in trouble,
// which takes seconds to recover: the wait is drawn between zero and a
// bound from 1 s that doubles ("full jitter"; the classification's
// `trouble`). A refusal (429, 503) in the course of a run comes from a rate
// limit that frees again within milliseconds, and the client's pacer
// (pacer.h) already slows the run down to what the server takes, so a first
// refusal waits little: up to 100 ms. But a rate limit that many clients
// share refuses in spells, while their pacers find their shares again, and
// a request refused again within one spell would soon spend its retries:
// the bound quadruples, and a request refused again waits from its upper
// half, 0.2 to 0.4 s, then 0.8 to 1.6 s.
//
// A request refused again before the run has had kSettled answers meets a
// burst at start-up: the run is one of many that started together against
// a server (or front) that takes fewer, and its pacer has not yet measured
// a rate. Such a burst takes seconds to drain, so these waits come from the
// upper half of a bound that starts at 1 s and doubles: 1 to 2 s, then 2 to
// 4 s, more than 3 s over three retries. A run alone against a tight limit
// is mostly served at its first retry and pays none of this.
//
// A refusal while the run is being served spends no retry. Many runs that
// share a rate limit are each refused a few times in a hundred (the more
// runs, the more often), and whether an attempt is refused is a matter of
// the moment, not of the request: measured behind such a limit, a request
// sent again was refused as often as one sent first, whatever it had
// waited. Every retry is then the same draw, and three of them leave one
// request in a few tens of thousands refused four times in a row: a run of
// a thousand requests among a hundred such runs fails now and then, through
// no fault of the server. So once the run has made kJudged attempts, and
// while under a quarter of its last kLately attempts were refused, a
// refusal (without Retry-After) is sent again after a first refusal's
// wait, up to 100 ms, without counting as a retry, up to kUncounted times
// for one request; the retry budget (below) still bounds them all. A server that refuses much of
// what the run sends, or a request it keeps refusing, meets the retries as before.
class BackoffRetryPolicy : public RetryStrategy {
 public:
  static constexpr util::Duration kRefusalBase = std::chrono::milliseconds(100);
  static constexpr util::Duration kTroubleBase = std::chrono::seconds(1);
  static constexpr util::Duration kStartUpBase = std::chrono::seconds(1);
  static constexpr util::Duration kLongestWait = std::chrono::seconds(30);
  static constexpr util::Duration kLongestRetryAfter = std::chrono::seconds(60);
  // Answers after which a refusal no longer counts as one at start-up.
  static constexpr int64_t kSettled = 32;
  // The attempts "lately" spans, the share of them refused under which the
  // run is being served, and the refusals of one request sent again
  // without counting.
  static constexpr size_t kLately = 64;
  static constexpr size_t kJudged = 16;  // attempts told before the share counts
  static constexpr double kServedBelow = 0.25;
  static constexpr int kUncounted = 8;

  // Uniform in [0, 1).
  using Random = std::function<double()>;

  // `random` null: a generator seeded from the system's entropy.
  explicit BackoffRetryPolicy(int retries, Random random = {});

  std::pair<bool, util::Duration> Retry(util::Duration* delay, int attempt,
                                        const HTTPResponse* response,
                                        const util::Error& transport) override;
  std::pair<bool, util::Duration> RetryRequest(std::string_view method, util::Duration* delay,
                                               int attempt, const HTTPResponse* response,
                                               const util::Error& transport) override;
  std::pair<bool, util::Duration> ShouldRetry(int status) override;
  util::Duration LongestRetryAfter() const override { return kLongestRetryAfter; }
  std::optional<util::Duration> ResendUncounted(const Outcome& outcome, int free) override;

  // The bound of the wait after attempt `attempt` for a first bound `base`.
  static util::Duration Bound(util::Duration base, int attempt);

  // Answers (attempts that came to an answer that stands) seen so far.
  int64_t answers() const { return answers_; }

 private:
  // Whether the run is being served: kJudged attempts told, and under a
  // quarter of the last kLately refused.
  bool Served() const;
  // Drawn from zero to the bound, in whole milliseconds.
  util::Duration Draw(util::Duration bound);

  int retries_;
  Random random_;
  int64_t answers_ = 0;
  std::array<bool, kLately> lately_{};  // refused or not, in a ring
  size_t judged_ = 0;                   // attempts told to ResendUncounted, all time
};

// The wait a Retry-After value asks for: delta seconds or an HTTP date
// (against `now`, seconds since the epoch). The value is judged in whole
// seconds first, so a wait of any size (a date in the year 9999, twenty
// digits of seconds) comes out as at most a year, never an overflow. False
// when the value is neither form.
bool ParseRetryAfter(std::string_view value, int64_t now, util::Duration* wait);

// The retries a run may still make: a tenth of the requests it has sent
// so far, plus thirty, less the retries that did not come to an answer. The
// thirty cover what a run meets before its pacer has found the rate a busy
// server allows: each refusal on the way down costs one retry, and from a
// thousand requests a second to a share of thirty takes about ten drops
// (several refusals each when many requests are in flight). The tenth
// bounds what a server that is down costs: after the first thirty, one
// retry in ten requests, instead of every retry of every request. A retry
// that came to an answer gives its place back: the server served it, and
// one that refuses every request once and serves it then would otherwise
// end any run of more than a few dozen requests, while a server that is
// down gives nothing back.
class RetryBudget {
 public:
  static constexpr int64_t kFreeRetries = 30;
  static constexpr int64_t kPercentOfRequests = 10;

  // One more request sent (its first attempt).
  void CountRequest() { ++requests_; }
  // Takes one retry; false when the budget is spent.
  bool TakeRetry();
  // Counts a send that is a retry in all but name (a request sent again at
  // its turn after its send ahead was refused), whatever the budget.
  void CountRetry() { ++retries_; }
  // A retry taken came to an answer: its place is free again.
  void GiveBack() {
    if (retries_ > 0) --retries_;
  }

  int64_t requests() const { return requests_; }
  // The retries taken and not given back.
  int64_t retries() const { return retries_; }

 private:
  int64_t requests_ = 0;
  int64_t retries_ = 0;
};

}  // namespace apiclient

#endif  // QSR_APICLIENT_RETRY_H_
