// The back-off strategy's judgement of each attempt by its outcome and the
// request's method, its jittered waits (longer at the start of a run),
// refusals sent again without spending a retry while the run is served (and
// a hundred runs behind one rate limit, simulated), Retry-After in both
// forms (and of any size), and the retry budget.
#include "apiclient/retry.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "apiclient/outcome.h"
#include "apiclient/pacer.h"
#include "testing/leaky_bucket.h"

namespace apiclient {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A policy past the start of its run: it has seen its first answers.
BackoffRetryPolicy Settled(int retries, BackoffRetryPolicy::Random random) {
  BackoffRetryPolicy policy(retries, std::move(random));
  HTTPResponse ok;
  ok.StatusCode = 200;
  for (int i = 0; i < BackoffRetryPolicy::kSettled; ++i) {
    util::Duration delay{};
    policy.RetryRequest("GET", &delay, 0, &ok, {});
  }
  return policy;
}

TEST(BackoffRetryPolicyTest, JudgesEachAttemptByItsOutcomeAndMethod) {
  struct Case {
    const char* name;
    const char* method;
    int status;  // 0: no response, with `transport` as the error
    util::Error transport;
    std::string retry_after;
    int attempt;
    bool want_again;
    util::Duration want_wait;  // with every draw one half
  };
  const util::Error lost = util::Error::WithCause("GET \"u\": reset", NoAnswerError());
  const util::Error silent =
      util::Error::WithCause("GET \"u\": timed out", TimedOutUnansweredError());
  const util::Error refused = util::Error::WithCause("POST \"u\": refused", RefusedError());
  const util::Error partial = util::Error::WithCause("GET \"u\": slow", TimedOutError());
  const util::Error tls = util::Error::New("GET \"u\": SSL certificate problem");
  const Case cases[] = {
      // A first refusal under 100 ms, a refusal again from the upper half of
      // a bound that quadruples; server trouble under 1 s, doubling.
      {"503 first", "GET", 503, {}, "", 0, true, milliseconds(50)},
      {"429 third", "GET", 429, {}, "", 2, true, milliseconds(1200)},
      {"502 second", "GET", 502, {}, "", 1, true, seconds(1)},
      {"504 third", "GET", 504, {}, "", 2, true, seconds(2)},
      {"reset before an answer", "GET", 0, lost, "", 0, true, milliseconds(500)},
      {"silent before an answer", "GET", 0, silent, "", 0, true, milliseconds(500)},
      {"no connection", "GET", 0, refused, "", 1, true, seconds(1)},
      {"trouble bound stops at 30 s", "GET", 504, {}, "", 5, true, seconds(15)},
      {"refusal bound stops at 30 s", "GET", 503, {}, "", 9, true, milliseconds(22500)},
      // The server did not act on a refused request: any method goes again.
      {"POST 503", "POST", 503, {}, "", 0, true, milliseconds(50)},
      {"POST 429", "POST", 429, {}, "", 1, true, milliseconds(300)},
      {"POST no connection", "POST", 0, refused, "", 0, true, milliseconds(500)},
      // It may have acted on the rest: only idempotent ones.
      {"POST 502", "POST", 502, {}, "", 0, false, {}},
      {"POST 504", "POST", 504, {}, "", 0, false, {}},
      {"POST reset", "POST", 0, lost, "", 0, false, {}},
      {"POST silent", "POST", 0, silent, "", 0, false, {}},
      {"PUT 502", "PUT", 502, {}, "", 0, true, milliseconds(500)},
      {"no method 503", "", 503, {}, "", 0, true, milliseconds(50)},
      {"no method 502", "", 502, {}, "", 0, false, {}},
      // Retry-After wins, as asked, up to a minute.
      {"429 waits as asked", "GET", 429, {}, "7", 0, true, seconds(7)},
      {"POST waits as asked", "POST", 503, {}, "7", 0, true, seconds(7)},
      {"Retry-After zero", "GET", 503, {}, "0", 3, true, seconds(0)},
      {"Retry-After of a minute", "GET", 503, {}, "60", 0, true, seconds(60)},
      {"Retry-After past a minute stops", "GET", 429, {}, "61", 0, false, seconds(0)},
      {"Retry-After of twenty digits stops", "GET", 503, {}, "99999999999999999999", 0, false, {}},
      {"Retry-After far in the future stops",
       "GET",
       503,
       {},
       "Fri, 31 Dec 9999 23:59:59 GMT",
       0,
       false,
       {}},
      {"Retry-After unreadable is ignored", "GET", 503, {}, "soon", 1, true, milliseconds(300)},
      {"Retry-After negative is ignored", "GET", 503, {}, "-5", 1, true, milliseconds(300)},
      {"Retry-After as a past date",
       "GET",
       503,
       {},
       "Sun, 06 Nov 1994 08:49:37 GMT",
       0,
       true,
       seconds(0)},
      {"no more retries left", "GET", 503, {}, "", 10, false, seconds(0)},
      {"500 is final", "GET", 500, {}, "", 0, false, seconds(0)},
      {"404 is final", "GET", 404, {}, "", 0, false, seconds(0)},
      {"success", "GET", 200, {}, "", 0, false, seconds(0)},
      {"time limit after part of an answer", "GET", 0, partial, "", 0, false, seconds(0)},
      {"other transport failure", "GET", 0, tls, "", 0, false, seconds(0)},
  };
  BackoffRetryPolicy policy = Settled(10, [] { return 0.5; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPResponse resp;
    resp.StatusCode = c.status;
    if (!c.retry_after.empty()) resp.Header.emplace_back("Retry-After", c.retry_after);
    util::Duration delay{};
    auto [again, wait] =
        policy.RetryRequest(c.method, &delay, c.attempt, c.status ? &resp : nullptr, c.transport);
    EXPECT_EQ(again, c.want_again);
    if (again) {
      EXPECT_EQ(wait, c.want_wait);
    }
  }
  // Every method is the strategy's to judge; Retry, told no method, judges
  // as for one that is not idempotent.
  EXPECT_TRUE(policy.RetriesMethod("POST"));
  HTTPResponse gateway;
  gateway.StatusCode = 502;
  util::Duration delay{};
  EXPECT_FALSE(policy.Retry(&delay, 0, &gateway, {}).first);
  EXPECT_EQ(policy.LongestRetryAfter(), seconds(60));
  EXPECT_EQ(NeverRetryPolicy().LongestRetryAfter(), util::Duration::zero());
}

// Before the run has had its first answers, a request refused again meets a
// burst of runs starting together: its waits come from the upper half of a
// bound from 1 s, so three retries outlast the burst (at least 3 s); other
// failures wait as later in the run.
TEST(BackoffRetryPolicyTest, RefusalsAtStartUpWaitLongEnoughToOutlastABurst) {
  HTTPResponse refused;
  refused.StatusCode = 503;
  HTTPResponse gateway;
  gateway.StatusCode = 502;
  HTTPResponse ok;
  ok.StatusCode = 200;
  for (double draw : {0.0, 0.9999}) {
    BackoffRetryPolicy policy(3, [draw] { return draw; });
    util::Duration delay{};
    util::Duration total{};
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto [again, wait] = policy.RetryRequest("POST", &delay, attempt, &refused, {});
      ASSERT_TRUE(again);
      total += wait;
    }
    EXPECT_GE(total, milliseconds(3000)) << draw;
    EXPECT_LE(total, milliseconds(7000)) << draw;
    EXPECT_EQ(policy.RetryRequest("GET", &delay, 0, &gateway, {}).second,
              milliseconds(std::llround(draw * 1000)));
    // Once the run has had its first answers, a refusal again waits 0.2 to
    // 0.4 s.
    for (int i = 0; i < BackoffRetryPolicy::kSettled; ++i)
      policy.RetryRequest("GET", &delay, 0, &ok, {});
    EXPECT_EQ(policy.answers(), BackoffRetryPolicy::kSettled);
    EXPECT_EQ(policy.RetryRequest("GET", &delay, 1, &refused, {}).second,
              milliseconds(std::llround(200 + draw * 200)));
  }
}

// Trouble waits over the whole range from zero to the bound; refusals over
// its upper half.
TEST(BackoffRetryPolicyTest, SpreadsWaitsOverTheirRange) {
  HTTPResponse gateway;
  gateway.StatusCode = 502;
  HTTPResponse refused;
  refused.StatusCode = 503;
  // The ends of the draw give the ends of the range, in whole milliseconds.
  for (auto [draw, trouble, refusal] : {std::tuple{0.0, milliseconds(0), milliseconds(800)},
                                        {0.9999999, milliseconds(4000), milliseconds(1600)}}) {
    BackoffRetryPolicy policy = Settled(3, [draw = draw] { return draw; });
    util::Duration delay{};
    EXPECT_EQ(policy.RetryRequest("GET", &delay, 2, &gateway, {}).second, trouble) << draw;
    EXPECT_EQ(policy.RetryRequest("GET", &delay, 2, &refused, {}).second, refusal) << draw;
  }
  // The system's draws: within the range, and not one wait for everybody.
  BackoffRetryPolicy policy = Settled(3, {});
  std::set<int64_t> waits;
  for (int i = 0; i < 200; ++i) {
    util::Duration delay{};
    auto [again, wait] = policy.RetryRequest("GET", &delay, 2, &gateway, {});
    ASSERT_TRUE(again);
    ASSERT_GE(wait, util::Duration::zero());
    ASSERT_LE(wait, milliseconds(4000));
    EXPECT_EQ(wait % milliseconds(1), util::Duration::zero());
    waits.insert(wait.count());
  }
  EXPECT_GT(waits.size(), 50u);
}

// Once the run is mostly served lately, a refusal goes again after a first
// refusal's wait without spending a retry, up to kUncounted times for one
// request; nothing else does.
TEST(BackoffRetryPolicyTest, ARefusalWhileTheRunIsServedSpendsNoRetry) {
  const Outcome refused{OutcomeCause::kUnavailable, std::nullopt};
  struct Case {
    const char* what;
    int retries;
    int answers;  // then attempts told: answered, then refused
    int refusals;
    Outcome outcome;
    int uncounted;  // the request's refusals sent again so before
    std::optional<util::Duration> want;
  };
  const Case cases[] = {
      {"503, served", 3, 64, 0, refused, 0, milliseconds(50)},
      {"429, served", 3, 64, 0, {OutcomeCause::kTooManyRequests, {}}, 3, milliseconds(50)},
      {"a few refused lately", 3, 49, 15, refused, 0, milliseconds(50)},
      {"a quarter refused lately", 3, 48, 16, refused, 0, std::nullopt},
      {"lately is the last 64", 3, 0, 64 + 64, refused, 0, std::nullopt},
      {"the request's own share used", 3, 64, 0, refused, BackoffRetryPolicy::kUncounted,
       std::nullopt},
      {"with Retry-After", 3, 64, 0, {OutcomeCause::kUnavailable, seconds(1)}, 0, std::nullopt},
      {"a gateway failure", 3, 64, 0, {OutcomeCause::kBadGateway, {}}, 0, std::nullopt},
      {"an answer", 3, 64, 0, {}, 0, std::nullopt},
      {"too few attempts told", 3, 0, 0, refused, 0, std::nullopt},
      {"retries off", 0, 64, 0, refused, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    BackoffRetryPolicy policy(c.retries, [] { return 0.5; });
    for (int i = 0; i < c.answers + c.refusals; ++i) {
      policy.ResendUncounted(i < c.answers ? Outcome{} : refused, BackoffRetryPolicy::kUncounted);
    }
    EXPECT_EQ(policy.ResendUncounted(c.outcome, c.uncounted), c.want) << c.what;
  }
}

struct ManyRunsFigures {
  int lost = 0;  // requests that failed: refused after their retries
  double refused_share = 0;
  double wall_over_bound = 0;
};

// `runs` runs of `requests` requests each, one at a time, start together
// behind one limit of 2000 a second with a burst of 100, as
// bench/many_runs.sh starts fix-PR runs behind nginx (10 ms apart, as the
// processes come up): each with its pacer,
// its retry budget and a strategy of 3 retries from `make`, sending as the
// client does (ResendUncounted, then RetryRequest), every answer 5 to 15 ms
// after its request goes. A request still refused when its strategy stops
// is lost and the run goes on with the next.
ManyRunsFigures ManyRunsBehindOneLimit(
    int runs, int requests, const std::function<std::unique_ptr<RetryStrategy>(int)>& make) {
  struct Run {
    std::unique_ptr<RetryStrategy> strategy;
    Pacer pacer;
    RetryBudget budget;
    int left = 0, attempt = 0, uncounted = 0;
    util::Duration delay{};
  };
  struct Event {
    Pacer::TimePoint at;
    int run;
    bool send;  // the send itself; false: the run books its next attempt
    bool operator>(const Event& o) const { return at > o.at; }
  };
  constexpr double kRate = 2000;
  std::vector<Run> all(static_cast<size_t>(runs));
  std::priority_queue<Event, std::vector<Event>, std::greater<Event>> events;
  const Pacer::TimePoint start{std::chrono::hours(1)};
  for (int r = 0; r < runs; ++r) {
    all[static_cast<size_t>(r)].strategy = make(r);
    all[static_cast<size_t>(r)].left = requests;
    events.push({start + milliseconds(10 * r), r, false});
  }
  testsupport::LeakyBucket limit(kRate, 100);
  uint64_t draw = 12345;
  int64_t sent = 0, refused = 0, served = 0;
  ManyRunsFigures figures;
  Pacer::TimePoint last = start;
  while (!events.empty()) {
    const Event e = events.top();
    events.pop();
    Run& run = all[static_cast<size_t>(e.run)];
    if (!e.send) {
      events.push({run.pacer.Reserve(e.at), e.run, true});
      continue;
    }
    if (run.attempt == 0) run.budget.CountRequest();
    const bool ok = limit.Admit(e.at);
    ++sent;
    (ok ? served : refused)++;
    draw = draw * 6364136223846793005u + 1442695040888963407u;
    const auto trip = milliseconds(5 + static_cast<int64_t>((draw >> 33) % 11));
    run.pacer.Answered(e.at, e.at + trip, !ok, run.attempt > 0);
    if (ok && run.attempt > 0) run.budget.GiveBack();
    HTTPResponse response;
    response.StatusCode = ok ? 200 : 503;
    const Outcome outcome = ClassifyOutcome(&response, {}, 0);
    std::pair<bool, util::Duration> verdict;
    if (auto wait = run.strategy->ResendUncounted(outcome, run.uncounted)) {
      ++run.uncounted;
      verdict = {true, *wait};
    } else {
      verdict =
          run.strategy->RetryRequest("GET", &run.delay, run.attempt - run.uncounted, &response, {});
    }
    run.delay = verdict.second;
    if (verdict.first && run.budget.TakeRetry()) {
      ++run.attempt;
      events.push({e.at + trip + verdict.second, e.run, false});
      continue;
    }
    if (!ok) ++figures.lost;
    run.attempt = run.uncounted = 0;
    run.delay = {};
    if (--run.left > 0) {
      events.push({e.at + trip, e.run, false});
    } else {
      last = std::max(last, e.at + trip);
    }
  }
  figures.refused_share = static_cast<double>(refused) / static_cast<double>(sent);
  figures.wall_over_bound =
      std::chrono::duration<double>(last - start).count() / (static_cast<double>(served) / kRate);
  return figures;
}

// A hundred runs at ten times what the limit lets through: about one send
// in fifteen is refused, the moment deciding, not the request. Counting
// every refusal as a retry, a few requests of the 101,400 are refused four
// times in a row and their runs fail; a refusal while the run is served
// spends no retry, and none does.
TEST(BackoffRetryPolicyTest, AHundredRunsBehindOneLimitLoseNoRequest) {
  class CountingEveryRefusal : public BackoffRetryPolicy {
   public:
    using BackoffRetryPolicy::BackoffRetryPolicy;
    std::optional<util::Duration> ResendUncounted(const Outcome& /*outcome*/,
                                                  int /*free*/) override {
      return std::nullopt;
    }
  };
  auto seeded = [](int run) {
    auto state = std::make_shared<uint64_t>(0x9e3779b97f4a7c15u * static_cast<uint64_t>(run + 1));
    return [state] {
      *state = *state * 6364136223846793005u + 1442695040888963407u;
      return static_cast<double>(*state >> 11) / 9007199254740992.0;
    };
  };
  const ManyRunsFigures before = ManyRunsBehindOneLimit(
      100, 1014, [&](int run) { return std::make_unique<CountingEveryRefusal>(3, seeded(run)); });
  EXPECT_GT(before.lost, 0);
  const ManyRunsFigures now = ManyRunsBehindOneLimit(
      100, 1014, [&](int run) { return std::make_unique<BackoffRetryPolicy>(3, seeded(run)); });
  EXPECT_EQ(now.lost, 0);
  EXPECT_LT(now.refused_share, 0.1);
  EXPECT_LT(now.wall_over_bound, 1.1);
}

TEST(BackoffRetryPolicyTest, ReadsRetryAfterInSecondsBeforeMakingItADuration) {
  const int64_t now = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  // The longest wait the parser gives: 366 days, or 31622400 s. The row with 31622399 lies one
  // second below it and must come through unchanged.
  const util::Duration year = seconds(int64_t{366} * 24 * 3600);
  struct Case {
    const char* value;
    int64_t now;
    bool want_ok;
    util::Duration want;
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:50:07 GMT", now, true, seconds(30)},
      {"Sun, 06 Nov 1994 08:49:00 GMT", now, true, seconds(0)},  // already past
      {" 12 ", now, true, seconds(12)},
      {"0", now, true, seconds(0)},
      {"31622399", now, true, year - seconds(1)},
      // Far beyond what a duration in nanoseconds holds: a year, never an
      // overflow into a negative wait.
      {"99999999999999999999", now, true, year},
      {"Fri, 31 Dec 9999 23:59:59 GMT", now, true, year},
      {"Fri, 31 Dec 9999 23:59:59 GMT", time(nullptr), true, year},
      {"", now, false, {}},
      {"-1", now, false, {}},
      {"1.5", now, false, {}},
      {"12s", now, false, {}},
      {"Sun, 06 Nov 1994", now, false, {}},
  };
  for (const Case& c : cases) {
    util::Duration wait{};
    EXPECT_EQ(ParseRetryAfter(c.value, c.now, &wait), c.want_ok) << c.value;
    // For a value that cannot be read just the false result is checked; what the wait then holds
    // is left open.
    if (c.want_ok) {
      EXPECT_EQ(wait, c.want) << c.value;
    }
  }
}

TEST(RetryBudgetTest, AllowsThirtyRetriesAndATenthOfTheRequestsSent) {
  struct Case {
    int requests;
    int64_t want_retries;
  };
  for (const Case& c : {Case{0, 30}, Case{9, 30}, Case{10, 31}, Case{100, 40}, Case{1014, 131}}) {
    RetryBudget budget;
    for (int i = 0; i < c.requests; ++i) budget.CountRequest();
    int64_t taken = 0;
    while (taken < 10000 && budget.TakeRetry()) ++taken;
    EXPECT_EQ(taken, c.want_retries) << c.requests;
    EXPECT_EQ(budget.retries(), c.want_retries);
  }
  // Spent, it refills as more requests go out.
  RetryBudget budget;
  while (budget.TakeRetry()) {
  }
  for (int i = 0; i < 9; ++i) budget.CountRequest();
  EXPECT_FALSE(budget.TakeRetry());
  budget.CountRequest();
  EXPECT_TRUE(budget.TakeRetry());
  EXPECT_FALSE(budget.TakeRetry());
  // A retry that came to an answer gives its place back; a send counted as
  // a retry takes one whatever is left.
  budget.GiveBack();
  EXPECT_EQ(budget.retries(), 30);
  EXPECT_TRUE(budget.TakeRetry());
  budget.CountRetry();
  EXPECT_EQ(budget.retries(), 32);
  budget.GiveBack();
  EXPECT_FALSE(budget.TakeRetry());
}

}  // namespace
}  // namespace apiclient
