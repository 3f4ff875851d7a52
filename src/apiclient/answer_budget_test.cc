#include "apiclient/answer_budget.h"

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

}  // namespace
}  // namespace apiclient
