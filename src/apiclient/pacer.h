// Pacing: sending no faster than the server has shown it allows, and not
// at all while it has asked for a pause.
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
// Only refusals that follow the rate lower it. The pacer keeps the last
// 2 x kWindow answers (when each request was sent, whether it was refused)
// and compares the earlier half with the later: the rate they were sent at,
// the share refused and the rate served (sent and not refused). After a
// drop, a refusal is judged once kJudged answers to requests sent since
// have come:
// - a share of refusals (in the later half) no larger than the server's
//   habit (below) and a little more is left alone: a server that refuses
//   that share whatever the rate is not asking for a slower one;
// - when the later half was sent slower (at 9/10 of the rate or less),
//   refused as often (the shares within 0.05) and served less by at least
//   half as much and by not much more, the
//   refusals do not follow the rate: a rate limit serves the same whatever
//   is sent above it (and less than the rate fell only when it tightens:
//   its burst drained, or other clients came), while a server that refuses
//   each request once, or some at random, serves a share of what it is
//   sent. The share refused becomes the server's habit, and the rate goes
//   back to the one the earlier half was sent at;
// - otherwise the rate drops.
// A rate limit refuses fewer as the run slows down, so its refusals follow
// the rate and the run settles just under the limit as before; a server
// that refuses by habit keeps the rate it serves at, instead of sinking to
// a request a second.
//
// A hold: a refusal's Retry-After asks the client to send nothing before
// then; HoldUntil records it, and no request is booked before that moment,
// paced or not.
//
// The Pacer only reads the times it is handed, so a test moves time by
// hand.
#ifndef QSR_APICLIENT_PACER_H_
#define QSR_APICLIENT_PACER_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "apiclient/clock.h"
#include "util/format.h"

namespace apiclient {

class Pacer {
 public:
  using TimePoint = Clock::TimePoint;

  static constexpr double kDrop = 0.7;  // the rate kept on a refusal
  static constexpr util::Duration kRecovery = std::chrono::milliseconds(500);  // K
  static constexpr double kSlowest = 1;         // requests a second, at least
  static constexpr double kFastest = 1000000;   // above this the rate is no limit
  static constexpr size_t kMeasured = 32;       // sends the actual rate is measured over
  static constexpr int64_t kJudged = 16;        // answers since a drop before a refusal is judged
  static constexpr size_t kWindow = 64;         // answers in each half compared
  static constexpr double kSlower = 0.9;        // a rate at most this part of the one before
  static constexpr double kHabitMargin = 0.05;  // beyond the habit, as a share
  static constexpr double kSameShare = 0.05;    // shares this close are the same

  // Books a request that would go at `earliest`: gives the moment it may go
  // (`earliest` itself while no refusal came and nothing is held, or when
  // the rate allows).
  TimePoint Reserve(TimePoint earliest);
  // How long after `now` a request could go, without booking it.
  util::Duration Delay(TimePoint now) const;
  // Tells the answer to a request sent (booked) at `sent`, known at `now`:
  // refused is a 429 or a 503.
  void Answered(TimePoint sent, TimePoint now, bool refused);

  // Sends nothing before `until` (a later hold wins; an earlier one is
  // kept). A new hold is one not yet told (see TellHold).
  void HoldUntil(TimePoint until);
  // How long the hold keeps back a request that would go at `at` (zero
  // when it does not).
  util::Duration HeldAt(TimePoint at) const;
  // True once per hold: whether the caller is the first to tell of it.
  bool TellHold();

  // Whether a refusal has come, and the rate allowed at `now`.
  bool pacing() const { return pacing_; }
  double RateAt(TimePoint now) const;
  // The share of refusals the server gives whatever the rate; 0 until one
  // was found.
  double habit() const { return habit_; }

 private:
  struct Answer {
    TimePoint sent;
    bool refused;
  };
  // What the answers from `from` (of the ring, oldest 0) for `n` were sent
  // at and came to.
  struct Half {
    double rate = 0;
    double share = 0;
    double served = 0;
  };
  Half HalfOf(size_t from, size_t n) const;

  double MeasuredRate() const;
  void Drop(TimePoint now);
  void Return(TimePoint now, double rate);

  bool pacing_ = false;
  double top_ = 0;       // the rate before the last drop
  double growth_ = 0;    // top * 0.3 / K^3
  double recovery_ = 0;  // K, in seconds
  TimePoint dropped_{};  // the curve's origin
  TimePoint next_{};     // the earliest moment of the next request
  std::array<TimePoint, kMeasured> sends_{};
  size_t sent_ = 0;           // sends recorded in sends_ (all time; the ring keeps the last)
  TimePoint changed_{};       // the rate's last change
  int64_t since_change_ = 0;  // answers to requests sent since
  std::array<Answer, 2 * kWindow> answers_{};
  size_t answered_ = 0;  // answers recorded (all time; the ring keeps the last)
  double habit_ = 0;
  TimePoint hold_{};
  bool hold_told_ = true;
};

}  // namespace apiclient

#endif  // QSR_APICLIENT_PACER_H_
