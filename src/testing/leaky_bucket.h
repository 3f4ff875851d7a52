// A rate limit as fronts apply it, for tests that simulate many requests
// on a manual clock: a leaky bucket of `rate` requests a second that holds
// `burst` requests beyond it; a request that finds it full is refused.
#ifndef QSR_TESTING_LEAKY_BUCKET_H_
#define QSR_TESTING_LEAKY_BUCKET_H_

#include <algorithm>
#include <chrono>

#include "util/clock.h"

namespace testsupport {

class LeakyBucket {
 public:
  using TimePoint = util::Clock::TimePoint;

  LeakyBucket(double rate, double burst, TimePoint start = {})
      : rate_(rate), burst_(burst), last_(start) {}

  // Whether a request arriving `at` passes (and then fills the bucket).
  bool Admit(TimePoint at) {
    const double drained = std::chrono::duration<double>(at - last_).count() * rate_;
    excess_ = std::max(0.0, excess_ - drained);
    last_ = at;
    if (excess_ > burst_) return false;
    excess_ += 1;
    return true;
  }

 private:
  double rate_;
  double burst_;
  double excess_ = 0;
  TimePoint last_;
};

}  // namespace testsupport

#endif  // QSR_TESTING_LEAKY_BUCKET_H_
