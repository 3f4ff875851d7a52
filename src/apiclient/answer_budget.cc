/*
 * Counts bytes against a fixed limit, with a refusal mark that Give leaves standing.
 */
#include "apiclient/answer_budget.h"

namespace apiclient {

bool AnswerBudget::Take(int64_t bytes) {
  // Subtracting keeps a huge count from overflowing a sum; with 60 of 100 used, 41 is refused.
  if (bytes > limit_ - used_) {
    refused_ = true;
    return false;
  }
  used_ += bytes;
  return true;
}

void AnswerBudget::Give(int64_t bytes) { used_ = bytes > used_ ? 0 : used_ - bytes; }

}  // namespace apiclient
