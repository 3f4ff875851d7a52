#include "apiclient/answer_budget.h"

namespace apiclient {

// Both change the count only from the value they saw, so two threads
// taking at once cannot pass the limit together.
bool AnswerBudget::Take(int64_t bytes) {
  int64_t used = used_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit_ - used) {
      refused_.store(true, std::memory_order_relaxed);
      return false;
    }
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

void AnswerBudget::Give(int64_t bytes) {
  int64_t used = used_.load(std::memory_order_relaxed);
  while (!used_.compare_exchange_weak(used, bytes > used ? 0 : used - bytes,
                                      std::memory_order_relaxed)) {
  }
}

}  // namespace apiclient
