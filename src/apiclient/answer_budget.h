// The memory that answers of requests sent ahead may take together. Every
// exchange started ahead takes its body's bytes from one budget as they
// arrive and gives them back when it is taken, cancelled or fails; the
// bytes that would pass the limit are refused, and the exchange that asked
// for them is stopped. From then on the budget reads as full until an
// answer is consumed, so nothing more is sent ahead into a budget that
// has just overflowed.
//
// Its calls may come from several threads at once (the transfer threads
// take and give, the caller's thread reads it and gives): the counts are
// atomic.
#ifndef QSR_APICLIENT_ANSWER_BUDGET_H_
#define QSR_APICLIENT_ANSWER_BUDGET_H_

#include <atomic>
#include <cstdint>

namespace apiclient {

class AnswerBudget {
 public:
  explicit AnswerBudget(int64_t limit) : limit_(limit) {}

  // Takes `bytes`; false (and nothing taken) when they would pass the limit.
  bool Take(int64_t bytes);
  // Gives back bytes taken before.
  void Give(int64_t bytes);
  // An answer was consumed: the budget may be tried again.
  void Consumed() { refused_.store(false, std::memory_order_relaxed); }
  // The limit is reached, or bytes were refused since the last Consumed.
  bool Full() const {
    return refused_.load(std::memory_order_relaxed) ||
           used_.load(std::memory_order_relaxed) >= limit_;
  }
  int64_t used() const { return used_.load(std::memory_order_relaxed); }
  int64_t limit() const { return limit_; }

 private:
  const int64_t limit_;
  std::atomic<int64_t> used_{0};
  std::atomic<bool> refused_{false};
};

}  // namespace apiclient

#endif  // QSR_APICLIENT_ANSWER_BUDGET_H_
