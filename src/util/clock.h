// Time as the program sees it: the moment now and a way to let time pass.
// Everything that waits or measures an interval (the client's back-off and
// pacer, the progress line) reads time only through a Clock handed to it,
// so a test can move time by hand instead of sleeping.
#ifndef QSR_UTIL_CLOCK_H_
#define QSR_UTIL_CLOCK_H_

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "util/format.h"

namespace util {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // Work to do while waiting: called with the time left, it returns once it
  // has done some or that time has passed.
  using Busy = std::function<void(Duration left)>;

  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Lets `wait` pass (nothing for zero or less), calling `busy` meanwhile
  // when given.
  virtual void Sleep(Duration wait, const Busy& busy) = 0;
};

// The steady clock and real sleeping. Shared: one clock of the process,
// held by every Env, client and progress line that has no clock of its own.
std::shared_ptr<Clock> SystemClock();

// A clock that stands still until moved: Sleep moves it by the wait at
// once (without calling `busy`) and records the wait.
class ManualClock : public Clock {
 public:
  TimePoint Now() override { return now_; }
  void Sleep(Duration wait, const Busy& busy) override;
  void Advance(Duration by) { now_ += by; }
  const std::vector<Duration>& sleeps() const { return sleeps_; }

 private:
  TimePoint now_{std::chrono::hours(1)};
  std::vector<Duration> sleeps_;
};

}  // namespace util

#endif  // QSR_UTIL_CLOCK_H_
