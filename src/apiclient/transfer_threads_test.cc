#include "apiclient/transfer_threads.h"

#include <sched.h>

#include <chrono>

#include <gtest/gtest.h>

namespace apiclient {
namespace {

TEST(TransferThreadsTest, FollowTheCoresUpToTheExchangesInFlight) {
  struct Case {
    int parallel, cores, requested, want;
  };
  const Case cases[] = {
      {1, 16, 0, 1},                      // sequential: the caller's thread
      {64, 1, 0, 1},                      // one core
      {64, 2, 0, 2},                      //
      {64, 3, 0, 3},                      //
      {64, 16, 0, kMostTransferThreads},  // a few, however many cores
      {2, 16, 0, 2},                      // at most one per exchange
      {16, 16, 1, 1},                     // asked for: the caller's thread
      {16, 2, 8, 8},                      // asked for, past the cores
      {4, 16, 8, 4},                      // asked for, still one per exchange
      {0, 16, 0, 1},                      // nonsense in, one thread out
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TransferThreads(c.parallel, c.cores, c.requested), c.want)
        << c.parallel << " in flight, " << c.cores << " cores, " << c.requested << " asked";
  }
}

// Spread when N answers a round trip come faster than one thread carries
// them (kAnswerCost each): loopback and a near server, not one 20 ms away.
TEST(TransferThreadsTest, SpreadOnlyWhatOneThreadCouldNotCarry) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  struct Case {
    int parallel;
    std::chrono::nanoseconds round_trip;
    bool spread;
  };
  const Case cases[] = {
      {64, microseconds(150), true},  // loopback
      {64, milliseconds(2), true},    // the next building
      {64, milliseconds(20), false},  // another city
      {16, milliseconds(1), true},    //
      {16, milliseconds(5), false},   // fewer in flight: one thread keeps up sooner
      {64, 64 * kAnswerCost, false},  // the edge: one thread just keeps up
      {0, microseconds(50), true},    // nonsense in flight counts as one
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SpreadOverThreads(c.parallel, c.round_trip), c.spread)
        << c.parallel << " in flight, " << c.round_trip.count() << " ns";
  }
}

// The count follows the affinity mask: with the thread held to one core,
// one core is usable.
TEST(TransferThreadsTest, UsableCoresFollowTheAffinityMask) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(UsableCores(), CPU_COUNT(&all));
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(UsableCores(), 1);
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

}  // namespace
}  // namespace apiclient
