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
// Only refusals that follow the rate lower it. A server that refuses each
// request once (or the first attempts of requests, for reasons of its own)
// refuses at any rate, and a rate that drops on each of its refusals sinks
// to a request a second. What tells it from a rate limit is what becomes of
// a request sent again: a rate limit refuses requests sent again about as
// often as first ones (the moment decides, not the request), while such a
// server serves them. So the pacer is told, with each answer, whether the
// request had been refused before (a retry, or a request sent ahead and
// sent again at its turn), and keeps the last kFirst answers of first
// sends and kAgain of requests sent again. A refusal of a first send is
// left alone while nearly every first send is refused (kRefusedFirst) and
// those sent again were refused in less than a quarter of that share (with
// enough of each: kAgainJudged sent again, kFirstJudged first): the same
// rate served them. A request sent again at its turn goes alone, after the
// requests sent ahead have ended, so behind a rate limit it too is served
// more often than those sent ahead; but a limit refuses nearly all of them
// only in a burst, which the pacer answers as soon as the share falls. A
// refusal of a request sent again always counts.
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
  static constexpr size_t kFirst = 64;          // answers of first sends kept
  static constexpr size_t kAgain = 32;          // answers of requests sent again kept
  static constexpr size_t kFirstJudged = 16;    // first sends needed to judge by
  static constexpr size_t kAgainJudged = 32;    // requests sent again needed to judge by
  static constexpr double kRefusedFirst = 0.8;  // the share of first sends refused, at least

  // Books a request that would go at `earliest`: gives the moment it may go
  // (`earliest` itself while no refusal came and nothing is held, or when
  // the rate allows).
  TimePoint Reserve(TimePoint earliest);
  // How long after `now` a request could go, without booking it.
  util::Duration Delay(TimePoint now) const;
  // Tells the answer to a request sent (booked) at `sent`, known at `now`:
  // refused is a 429 or a 503; `again` when the request had been refused
  // before (this is its retry, or its send at its turn after a refused
  // send ahead).
  void Answered(TimePoint sent, TimePoint now, bool refused, bool again = false);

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
  // Whether refusals of first sends are left alone now: requests sent
  // again are served.
  bool SentAgainServed() const;

 private:
  // The last answers of one kind: refused or not, in a ring.
  template <size_t N>
  struct Kept {
    std::array<bool, N> refused{};
    size_t count = 0;  // all time; the ring keeps the last N
    void Add(bool r) { refused[count++ % N] = r; }
    size_t size() const { return count < N ? count : N; }
    double Share() const {
      size_t r = 0;
      for (size_t i = 0; i < size(); ++i) r += refused[i] ? 1 : 0;
      return size() > 0 ? static_cast<double>(r) / static_cast<double>(size()) : 0;
    }
  };

  double MeasuredRate() const;
  void Drop(TimePoint now);

  bool pacing_ = false;
  double top_ = 0;       // the rate before the last drop
  double growth_ = 0;    // top * 0.3 / K^3
  double recovery_ = 0;  // K, in seconds
  TimePoint dropped_{};  // the curve's origin
  TimePoint next_{};     // the earliest moment of the next request
  std::array<TimePoint, kMeasured> sends_{};
  size_t sent_ = 0;  // sends recorded in sends_ (all time; the ring keeps the last)
  Kept<kFirst> first_;
  Kept<kAgain> again_;
  TimePoint hold_{};
  bool hold_told_ = true;
};

}  // namespace apiclient

#endif  // QSR_APICLIENT_PACER_H_
