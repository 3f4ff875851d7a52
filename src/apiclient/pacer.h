// Pacing: sending no faster than the server has shown it allows.
//
// A Pacer does nothing until the server refuses a request (429 or 503):
// until then every request goes the moment it is asked for. From the first
// refusal on it keeps an estimate of the rate the server takes and books
// each request a moment no sooner than 1/rate after the one before.
//
// The estimate follows a cubic curve, as congestion control does: on a
// refusal the rate drops to 7/10 of the rate the run was actually sending
// at (measured over its last 32 sends), then grows back along
//   rate(t) = top * (1 + 0.3 * ((t - K) / K)^3),  K = 0.5 s,
// where `top` is the rate before the drop and t the time since it: back at
// `top` after K, flat around it for a while (where the server refused
// before), then ever faster (3.4 times `top` a second later), so a run
// whose share has grown (other clients finished) is soon back at full
// speed. A run that sends faster meets more of the refusals and drops more
// often, so clients that share a server end up with similar shares.
// Refusals of requests sent before the last drop tell nothing about the
// rate since and are not counted again: a burst of refusals of the
// requests in flight lowers the rate once. Refusals before the first 32
// sends leave the rate alone: they say more about the start of the run
// than about its speed, and the back-off answers them.
//
// The Pacer only reads the times it is handed, so a test moves time by
// hand.
#ifndef QSR_APICLIENT_PACER_H_
#define QSR_APICLIENT_PACER_H_

#include <array>
#include <chrono>
#include <cstddef>

#include "apiclient/clock.h"
#include "util/format.h"

namespace apiclient {

class Pacer {
 public:
  using TimePoint = Clock::TimePoint;

  static constexpr double kDrop = 0.7;  // the rate kept on a refusal
  static constexpr util::Duration kRecovery = std::chrono::milliseconds(500);  // K
  static constexpr double kSlowest = 1;        // requests a second, at least
  static constexpr double kFastest = 1000000;  // above this the rate is no limit
  static constexpr size_t kMeasured = 32;      // sends the actual rate is measured over

  // Books a request that would go at `earliest`: gives the moment it may go
  // (`earliest` itself while no refusal came, or when the rate allows).
  TimePoint Reserve(TimePoint earliest);
  // How long after `now` a request could go, without booking it.
  util::Duration Delay(TimePoint now) const;
  // Tells the answer to a request sent (booked) at `sent`, known at `now`:
  // refused is a 429 or a 503.
  void Answered(TimePoint sent, TimePoint now, bool refused);

  // Whether a refusal has come, and the rate allowed at `now`.
  bool pacing() const { return pacing_; }
  double RateAt(TimePoint now) const;

 private:
  double MeasuredRate() const;

  bool pacing_ = false;
  double top_ = 0;       // the rate before the last drop
  double growth_ = 0;    // top * 0.3 / K^3
  double recovery_ = 0;  // K, in seconds
  TimePoint dropped_{};  // when it dropped
  TimePoint next_{};     // the earliest moment of the next request
  std::array<TimePoint, kMeasured> sends_{};
  size_t sent_ = 0;  // sends recorded in sends_ (all time; the ring keeps the last)
};

}  // namespace apiclient

#endif  // QSR_APICLIENT_PACER_H_
