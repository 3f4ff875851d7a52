/*
 * Lets time pass either for real or by moving a stored moment; both kinds of Sleep return at once
 * for a wait of zero or less.
 */
#include "util/clock.h"

#include <thread>

namespace util {
namespace {

class SteadyClock : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  void Sleep(Duration wait, const Busy& busy) override {
    if (wait <= Duration::zero()) return;
    if (!busy) {
      std::this_thread::sleep_for(wait);
      return;
    }
    const TimePoint until = Now() + wait;
    // Reading the clock again before each call keeps the time left above zero.
    for (TimePoint now = Now(); now < until; now = Now()) busy(until - now);
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
  return clock;
}

void ManualClock::Sleep(Duration wait, const Busy& /*busy*/) {
  if (wait <= Duration::zero()) return;
  sleeps_.push_back(wait);
  now_ += wait;
}

}  // namespace util
