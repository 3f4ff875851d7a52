// The pacer on a hand-moved clock: no delay ever before a refusal, the drop
// to the rate measured, one drop per burst of refusals, the cubic way back,
// against a simulated rate limit a rate close to the limit with few
// refusals, against a server that refuses each request once (and serves
// it when sent again) no fall, and a hold.
#include "apiclient/pacer.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <queue>
#include <vector>

#include <gtest/gtest.h>

#include "testing/leaky_bucket.h"

namespace apiclient {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using TimePoint = Pacer::TimePoint;

const TimePoint kStart{std::chrono::hours(1)};

// Sends `n` requests `every` apart from `*now` on, moving `*now` along.
void SendEvenly(Pacer& pacer, TimePoint* now, int n, util::Duration every) {
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(pacer.Reserve(*now), *now);
    pacer.Answered(*now, *now, false);
    *now += every;
  }
}

TEST(PacerTest, NeverDelaysARequestUntilTheServerRefusesOne) {
  Pacer pacer;
  TimePoint now = kStart;
  // Ten thousand requests in the same instant, then some at any pace.
  for (int i = 0; i < 10000; ++i) {
    EXPECT_EQ(pacer.Reserve(now), now);
    pacer.Answered(now, now, false);
  }
  SendEvenly(pacer, &now, 100, microseconds(1));
  EXPECT_FALSE(pacer.pacing());
  EXPECT_EQ(pacer.Delay(now), util::Duration::zero());
}

TEST(PacerTest, DropsToSevenTenthsOfTheRateSentAndGrowsBackAlongTheCurve) {
  Pacer pacer;
  TimePoint now = kStart;
  SendEvenly(pacer, &now, 40, milliseconds(1));  // 1000 a second
  const TimePoint refused_at = now - milliseconds(1);
  pacer.Answered(refused_at, now, true);
  ASSERT_TRUE(pacer.pacing());
  EXPECT_NEAR(pacer.RateAt(now), 700, 1);

  // Requests asked for all at once now go 1/700 s apart.
  TimePoint first = pacer.Reserve(now);
  EXPECT_GT(first, now);  // the interval after the refusal
  TimePoint second = pacer.Reserve(now);
  EXPECT_NEAR(std::chrono::duration<double>(second - first).count(), 1.0 / 700, 1e-5);
  EXPECT_GT(pacer.Delay(now), util::Duration::zero());

  // Back at the old rate after half a second, flat around it, then far
  // above.
  EXPECT_GT(pacer.RateAt(now + milliseconds(250)), 950);
  EXPECT_LT(pacer.RateAt(now + milliseconds(250)), 1000);
  EXPECT_NEAR(pacer.RateAt(now + milliseconds(500)), 1000, 1);
  EXPECT_NEAR(pacer.RateAt(now + milliseconds(750)), 1037.5, 1);
  EXPECT_NEAR(pacer.RateAt(now + milliseconds(1500)), 3400, 1);
  EXPECT_NEAR(pacer.RateAt(now + milliseconds(2000)), 9100, 1);
  EXPECT_LE(pacer.RateAt(now + std::chrono::hours(10)), Pacer::kFastest);
}

TEST(PacerTest, ARefusalAmongTheFirstSendsLeavesTheRateAlone) {
  Pacer pacer;
  TimePoint now = kStart;
  SendEvenly(pacer, &now, 31, milliseconds(100));
  pacer.Answered(now, now, true);
  EXPECT_FALSE(pacer.pacing());
  SendEvenly(pacer, &now, 1, milliseconds(100));
  pacer.Answered(now, now, true);
  EXPECT_TRUE(pacer.pacing());
}

TEST(PacerTest, ABurstOfRefusalsOfRequestsInFlightDropsTheRateOnce) {
  Pacer pacer;
  TimePoint now = kStart;
  SendEvenly(pacer, &now, 40, milliseconds(1));
  // Sixteen requests sent before the first refusal came back, all refused.
  const TimePoint sent_before = now - milliseconds(5);
  for (int i = 0; i < 16; ++i) pacer.Answered(sent_before, now + microseconds(i), true);
  EXPECT_NEAR(pacer.RateAt(now), 700, 1);

  // A refusal of a request sent after the drop drops it again, from the
  // slower of the allowed and the measured rate.
  now += milliseconds(100);
  TimePoint sent = pacer.Reserve(now);
  pacer.Answered(sent, sent + milliseconds(1), true);
  EXPECT_LT(pacer.RateAt(sent + milliseconds(1)), 700 * 0.7 + 1);

  // However often refused, a request a second may still go.
  for (int i = 0; i < 100; ++i) {
    now += std::chrono::seconds(1);
    sent = pacer.Reserve(now);
    pacer.Answered(sent, sent, true);
  }
  EXPECT_GE(pacer.RateAt(now), Pacer::kSlowest);
  EXPECT_LE(pacer.Reserve(now + std::chrono::seconds(5)) - (now + std::chrono::seconds(5)),
            std::chrono::seconds(1));
}

TEST(PacerTest, KeepsAClientThatWouldSendFasterCloseToTheRateALimitAllows) {
  // The client could send 10,000 a second (100 µs a request); the front
  // takes 500 a second with a burst of 20. Ten simulated seconds.
  Pacer pacer;
  testsupport::LeakyBucket limit(500, 20, kStart);
  TimePoint now = kStart;
  int admitted = 0, refused = 0;
  while (now < kStart + std::chrono::seconds(10)) {
    const TimePoint at = pacer.Reserve(now);
    const bool ok = limit.Admit(at);
    (ok ? admitted : refused)++;
    now = at + microseconds(100);
    pacer.Answered(at, now, !ok);
  }
  // Nine tenths of what the limit allows get through, and refusals stay a
  // small share of what is sent.
  EXPECT_GT(admitted, 4500);
  EXPECT_LT(refused, (admitted + refused) / 20) << admitted << " admitted";
}

// A server that refuses the first attempt of every request and serves its
// retry: 16 requests in flight, each retried after a draw of up to 100 ms,
// answers 2 ms after they go. Its refusals come at every rate, so they must
// not sink the rate: a pacer that drops on each of them ends at a request a
// second or so, while the server serves every request that comes. The
// retries it serves tell the pacer so.
TEST(PacerTest, RefusalsThatComeAtAnyRateLeaveTheRateAtWhatIsServed) {
  struct Attempt {
    TimePoint answered;
    TimePoint sent;
    bool first;
    bool operator>(const Attempt& o) const { return answered > o.answered; }
  };
  Pacer pacer;
  const auto trip = milliseconds(2);
  uint64_t draw = 12345;  // a fixed sequence of waits from 0 to 99 ms
  std::priority_queue<Attempt, std::vector<Attempt>, std::greater<Attempt>> in_flight;
  for (int i = 0; i < 16; ++i) {
    const TimePoint at = pacer.Reserve(kStart);
    in_flight.push({at + trip, at, true});
  }
  int served = 0;
  const TimePoint end = kStart + std::chrono::seconds(20);
  TimePoint late = end;
  while (in_flight.top().answered < end) {
    const Attempt a = in_flight.top();
    in_flight.pop();
    pacer.Answered(a.sent, a.answered, a.first, /*again=*/!a.first);
    if (!a.first) ++served;
    if (!a.first && a.answered >= end - std::chrono::seconds(5) && late == end) late = a.answered;
    draw = draw * 6364136223846793005u + 1442695040888963407u;
    const auto wait = a.first ? milliseconds((draw >> 33) % 100) : milliseconds(0);
    const TimePoint at = pacer.Reserve(a.answered + wait);
    in_flight.push({at + trip, at, !a.first});
  }
  // About 16 requests every 54 ms could be served, nearly 6,000 in 20 s; a
  // pacer that drops on every refusal serves about 130, at a request a
  // second by the end.
  EXPECT_GT(served, 1500);
  EXPECT_GT(pacer.RateAt(late), 100);
  EXPECT_TRUE(pacer.SentAgainServed());
}

// Behind a rate limit the moment decides, not the request: what is sent
// again is refused about as often as what is sent first, and the pacer
// drops as if it were not told which is which. Only when what is sent
// again is served do the refusals of first sends leave the rate alone.
TEST(PacerTest, RefusalsCountUnlessWhatIsSentAgainIsServed) {
  // Every other request refused; of every four, two sent again (one of
  // them refused, as a rate limit does, or none, as a server that refuses
  // first attempts does).
  auto run = [](bool told, bool again_served) {
    Pacer pacer;
    TimePoint now = kStart;
    SendEvenly(pacer, &now, 40, milliseconds(1));
    for (int i = 0; i < 200; ++i) {
      const TimePoint sent = pacer.Reserve(now);
      now = sent + milliseconds(1);
      const bool again = told && i % 4 >= 2;
      const bool refused = again && again_served ? false : i % 2 == 0;
      pacer.Answered(sent, now, refused, again);
    }
    return pacer.RateAt(now);
  };
  EXPECT_EQ(run(true, false), run(false, false));
  EXPECT_GT(run(true, true), 2 * run(false, false));
}

TEST(PacerTest, AHoldKeepsEveryRequestBackUntilItEnds) {
  Pacer pacer;
  TimePoint now = kStart;
  pacer.HoldUntil(now + std::chrono::seconds(5));
  EXPECT_EQ(pacer.Delay(now), std::chrono::seconds(5));
  EXPECT_EQ(pacer.HeldAt(now + std::chrono::seconds(1)), std::chrono::seconds(4));
  // Told once per hold; an earlier one changes nothing, a later one is new.
  EXPECT_TRUE(pacer.TellHold());
  EXPECT_FALSE(pacer.TellHold());
  pacer.HoldUntil(now + std::chrono::seconds(2));
  EXPECT_FALSE(pacer.TellHold());
  EXPECT_EQ(pacer.Reserve(now), now + std::chrono::seconds(5));
  EXPECT_EQ(pacer.Reserve(now + std::chrono::seconds(6)), now + std::chrono::seconds(6));
  pacer.HoldUntil(now + std::chrono::seconds(9));
  EXPECT_TRUE(pacer.TellHold());
  // Not a refusal: the rate stays free.
  EXPECT_FALSE(pacer.pacing());
  EXPECT_EQ(pacer.Delay(now + std::chrono::seconds(9)), util::Duration::zero());
}

TEST(PacerTest, TwoClientsOfOneLimitEndUpWithSimilarShares) {
  // Both could send 10,000 a second; the front takes 1000 with a burst of
  // 20. The second starts two seconds late, when the first has the limit
  // to itself; over the last five of twelve seconds they share it.
  Pacer pacers[2];
  testsupport::LeakyBucket limit(1000, 20, kStart);
  TimePoint next[2] = {kStart, kStart + std::chrono::seconds(2)};
  int late_share[2] = {0, 0};
  const TimePoint end = kStart + std::chrono::seconds(12);
  while (next[0] < end || next[1] < end) {
    const int c = next[0] <= next[1] ? 0 : 1;  // whichever sends first
    if (util::Duration wait = pacers[c].Delay(next[c]); wait > util::Duration::zero()) {
      next[c] += wait;  // held back: its turn comes again then
      continue;
    }
    const TimePoint at = pacers[c].Reserve(next[c]);
    const bool ok = limit.Admit(at);
    if (ok && at >= end - std::chrono::seconds(5)) late_share[c]++;
    next[c] = at + microseconds(100);
    pacers[c].Answered(at, next[c], !ok);
  }
  EXPECT_GT(late_share[0] + late_share[1], 4000);
  EXPECT_GT(late_share[1], late_share[0] * 2 / 3) << late_share[0] << " and " << late_share[1];
  EXPECT_GT(late_share[0], late_share[1] * 2 / 3) << late_share[0] << " and " << late_share[1];
}

}  // namespace
}  // namespace apiclient
