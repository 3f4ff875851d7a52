// The back-off strategy's judgement of each attempt, its jittered waits,
// Retry-After in both forms (and of any size), and the retry budget.
#include "apiclient/retry.h"

#include <time.h>

#include <chrono>
#include <set>

#include <gtest/gtest.h>

namespace apiclient {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Each row makes one Retry call with the draw fixed at one half, so the expected wait is half the
// bound. For the third 429, attempt 2 doubles 100 ms twice to a bound of 400 ms, and the wait is
// 200 ms. For the 504 at attempt 5, 1 s doubled five times is 32 s, which is held to 30 s and
// gives 15 s.
TEST(BackoffRetryPolicyTest, JudgesEachAttemptAndDrawsItsWaitUnderTheBound) {
  struct Case {
    const char* name;
    int status;  // 0: no response, with `transport` as the error
    util::Error transport;
    std::string retry_after;
    int attempt;
    bool want_again;
    util::Duration want_wait;  // with every draw one half
  };
  // Both errors read alike as text; what differs is the cause. The rows expect a retry for the
  // error caused by NoAnswerError and none for the plain one.
  const util::Error unanswered = util::Error::WithCause("GET \"u\": reset", NoAnswerError());
  const util::Error refused = util::Error::New("GET \"u\": Connection refused");
  const Case cases[] = {
      // Refusals from 100 ms, doubling; server trouble from 1 s.
      {"503 first", 503, {}, "", 0, true, milliseconds(50)},
      {"429 third", 429, {}, "", 2, true, milliseconds(200)},
      {"502 second", 502, {}, "", 1, true, seconds(1)},
      {"504 third", 504, {}, "", 2, true, seconds(2)},
      {"reset before an answer", 0, unanswered, "", 0, true, milliseconds(500)},
      {"trouble bound stops at 30 s", 504, {}, "", 5, true, seconds(15)},
      {"refusal bound stops at 30 s", 503, {}, "", 9, true, seconds(15)},
      // Retry-After wins, as asked, up to a minute.
      {"429 waits as asked", 429, {}, "7", 0, true, seconds(7)},
      {"Retry-After zero", 503, {}, "0", 3, true, seconds(0)},
      {"Retry-After of a minute", 503, {}, "60", 0, true, seconds(60)},
      {"Retry-After past a minute stops", 429, {}, "61", 0, false, seconds(0)},
      {"Retry-After of twenty digits stops", 503, {}, "99999999999999999999", 0, false, {}},
      {"Retry-After far in the future stops",
       503,
       {},
       "Fri, 31 Dec 9999 23:59:59 GMT",
       0,
       false,
       {}},
      {"Retry-After unreadable is ignored", 503, {}, "soon", 1, true, milliseconds(100)},
      {"Retry-After negative is ignored", 503, {}, "-5", 1, true, milliseconds(100)},
      {"Retry-After as a past date", 503, {}, "Sun, 06 Nov 1994 08:49:37 GMT", 0, true, seconds(0)},
      {"no more retries left", 503, {}, "", 10, false, seconds(0)},
      {"500 is final", 500, {}, "", 0, false, seconds(0)},
      {"404 is final", 404, {}, "", 0, false, seconds(0)},
      {"success", 200, {}, "", 0, false, seconds(0)},
      {"other transport failure", 0, refused, "", 0, false, seconds(0)},
  };
  // Attempts count from zero, so a limit of ten still retries attempt 9 and gives up at attempt
  // 10.
  BackoffRetryPolicy policy(10, [] { return 0.5; });
  for (const Case& c : cases) {
    HTTPResponse resp;
    resp.StatusCode = c.status;
    // An empty string in a row means the header is absent. How an empty header value is read is
    // checked through ParseRetryAfter below.
    if (!c.retry_after.empty()) resp.Header.emplace_back("Retry-After", c.retry_after);
    util::Duration delay{};
    auto [again, wait] = policy.Retry(&delay, c.attempt, c.status ? &resp : nullptr, c.transport);
    EXPECT_EQ(again, c.want_again) << c.name;
    // The wait has no meaning when the attempt is final, so the want_wait of those rows is not
    // compared.
    if (again) {
      EXPECT_EQ(wait, c.want_wait) << c.name;
    }
  }
  EXPECT_TRUE(policy.RetriesMethod("GET"));
  EXPECT_FALSE(policy.RetriesMethod("POST"));
}

// The third attempt at a 503 has the bound 100 ms * 4 = 400 ms. A draw of 0.9999999 gives
// 399.99996 ms and must come out as 400 ms, so the wait is rounded to the nearest millisecond and
// not cut down to 399.
TEST(BackoffRetryPolicyTest, SpreadsWaitsOverTheWholeRangeFromZeroToTheBound) {
  HTTPResponse resp;
  resp.StatusCode = 503;
  // The ends of the draw give the ends of the range, in whole milliseconds.
  for (auto [draw, want] : {std::pair{0.0, milliseconds(0)}, {0.9999999, milliseconds(400)}}) {
    // The init-capture copies the value, because a structured binding cannot be captured by name
    // before C++20.
    BackoffRetryPolicy policy(3, [draw = draw] { return draw; });
    util::Duration delay{};
    EXPECT_EQ(policy.Retry(&delay, 2, &resp, {}).second, want) << draw;
  }
  // The system's draws: within the bound, and not one wait for everybody.
  BackoffRetryPolicy policy(3);
  std::set<int64_t> waits;
  for (int i = 0; i < 200; ++i) {
    util::Duration delay{};
    auto [again, wait] = policy.Retry(&delay, 2, &resp, {});
    ASSERT_TRUE(again);
    ASSERT_GE(wait, util::Duration::zero());
    ASSERT_LE(wait, milliseconds(400));
    EXPECT_EQ(wait % milliseconds(1), util::Duration::zero());
    waits.insert(wait.count());
  }
  // The range holds 401 whole milliseconds, and 200 even draws hit about 157 different ones on
  // average. Asking for more than 50 leaves ample room for chance.
  EXPECT_GT(waits.size(), 50u);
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

// The allowance is 30 plus the requests divided by ten, rounded down: 9 requests add nothing, 10
// add one, and 1014 add 101 to make 131.
TEST(RetryBudgetTest, AllowsThirtyRetriesAndATenthOfTheRequestsSent) {
  struct Case {
    int requests;
    int64_t want_retries;
  };
  for (const Case& c : {Case{0, 30}, Case{9, 30}, Case{10, 31}, Case{100, 40}, Case{1014, 131}}) {
    RetryBudget budget;
    for (int i = 0; i < c.requests; ++i) budget.CountRequest();
    // The bound of 10000 ends the loop even if the budget were never to refuse.
    int64_t taken = 0;
    while (taken < 10000 && budget.TakeRetry()) ++taken;
    EXPECT_EQ(taken, c.want_retries) << c.requests;
    // The loop above ended on a refused TakeRetry, so equal counts also show that a refusal is not
    // counted as a retry.
    EXPECT_EQ(budget.retries(), c.want_retries);
  }
  // Spent, it refills as more requests go out.
  RetryBudget budget;
  while (budget.TakeRetry()) {
  }
  // Nine requests still round down to no extra retry; the tenth earns exactly one, which the next
  // call spends.
  for (int i = 0; i < 9; ++i) budget.CountRequest();
  EXPECT_FALSE(budget.TakeRetry());
  budget.CountRequest();
  EXPECT_TRUE(budget.TakeRetry());
  EXPECT_FALSE(budget.TakeRetry());
}

}  // namespace
}  // namespace apiclient
