#include "apiclient/answer_budget.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace apiclient {
namespace {

TEST(AnswerBudgetTest, RefusesBytesPastTheLimitAndStaysFullUntilAnAnswerIsConsumed) {
  AnswerBudget budget(100);
  EXPECT_TRUE(budget.Take(60));
  EXPECT_TRUE(budget.Take(40));  // exactly the limit
  EXPECT_TRUE(budget.Full());
  budget.Give(40);
  EXPECT_FALSE(budget.Full());
  EXPECT_FALSE(budget.Take(41));  // refused: nothing taken, and full now
  EXPECT_EQ(budget.used(), 60);
  EXPECT_TRUE(budget.Full());
  budget.Give(60);  // a failed answer's bytes come back, the mark stays
  EXPECT_TRUE(budget.Full());
  budget.Consumed();
  EXPECT_FALSE(budget.Full());
  EXPECT_TRUE(budget.Take(100));
}

// Transfer threads take and give at once: what they hold together never
// passes the limit, and all of it comes back.
TEST(AnswerBudgetTest, ThreadsTakingAtOnceNeverPassTheLimitTogether) {
  constexpr int64_t kLimit = 1000;
  AnswerBudget budget(kLimit);
  std::atomic<int64_t> held{0};
  std::atomic<bool> passed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        const int64_t bytes = 100 + t * 50;
        if (!budget.Take(bytes)) continue;
        if (held.fetch_add(bytes) + bytes > kLimit) passed = true;
        held.fetch_sub(bytes);
        budget.Give(bytes);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(passed.load());
  EXPECT_EQ(budget.used(), 0);
}

}  // namespace
}  // namespace apiclient
