#include "util/clock.h"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

namespace util {
namespace {

using std::chrono::milliseconds;

TEST(ManualClock, SleepMovesTimeAtOnceAndRecordsOnlyRealWaits) {
  ManualClock clock;
  const Clock::TimePoint start = clock.Now();
  bool busy_called = false;
  clock.Sleep(milliseconds(250), [&](Duration) { busy_called = true; });
  clock.Sleep(Duration::zero(), nullptr);
  clock.Sleep(milliseconds(-5), nullptr);
  clock.Advance(milliseconds(40));  // time passing outside a wait is no sleep
  clock.Sleep(std::chrono::seconds(2), nullptr);
  EXPECT_FALSE(busy_called);
  EXPECT_EQ(clock.Now() - start, milliseconds(2290));
  EXPECT_EQ(clock.sleeps(), (std::vector<Duration>{milliseconds(250), std::chrono::seconds(2)}));
}

// The one place a test lets real time pass: the system clock's busy wait
// must hand `busy` the time left, shrinking, until the whole wait is over.
TEST(SystemClock, BusyWaitIsCalledWithTheTimeLeftUntilTheWaitHasPassed) {
  const std::shared_ptr<Clock> clock = SystemClock();
  EXPECT_EQ(clock, SystemClock());
  std::vector<Duration> lefts;
  const Clock::TimePoint start = clock->Now();
  clock->Sleep(milliseconds(3), [&](Duration left) { lefts.push_back(left); });
  EXPECT_GE(clock->Now() - start, milliseconds(3));
  ASSERT_FALSE(lefts.empty());
  for (size_t i = 0; i < lefts.size(); ++i) {
    EXPECT_GT(lefts[i], Duration::zero());
    EXPECT_LE(lefts[i], milliseconds(3));
    if (i > 0) {
      EXPECT_LE(lefts[i], lefts[i - 1]);
    }
  }
}

}  // namespace
}  // namespace util
