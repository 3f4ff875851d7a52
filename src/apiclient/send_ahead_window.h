// Admission of requests sent ahead: the one place that answers "may one
// more speculative request start now?" (Admits) and the one place each
// outcome of a request sent ahead is reported to (On).
//
// A guess of a lane is admitted while all of these hold:
// - fewer guesses are in flight than the in-flight limit (in_flight_limit.h)
//   and the exchanges the transport runs at once;
// - the lane holds (in flight or ended, not yet asked for) fewer than its
//   bound: 2N for the next lane, 16N for the later lane (N the exchanges
//   the transport runs at once);
// - the later lane leaves free, of both bounds, as many places as the next
//   lane has held at most since the last Forget, and one more (a place the
//   next lane frees is taken again by its following request, announced
//   only after this runs); once the next lane is forgotten it has all;
// - the budget of answers sent ahead is not full, and its bytes (known
//   from the start) hold the answers held and, for each guess in flight
//   and the new one, an answer of its lane as large as any the lane gave:
//   a guess whose answer could not be kept is not started, so none is
//   fetched again for lack of room. Until a lane gave an answer its size is
//   not known, and at most 32 of its guesses are in flight (a slow start):
//   a first burst of large answers then overflows the budget by at most
//   that many. A guess stopped for the budget says the lane's answers are
//   larger than thought: its size is taken as at least the budget's share
//   of each guess in flight then;
// - the pacer lets a request go now (APIClient::StartDelay, which holds
//   every request of the run after a refusal's Retry-After).
//
// On(outcome) lowers the in-flight limit when the outcome says the server
// takes fewer at once (and GaveUp when the look-ahead gave up the guesses
// in flight after a quiet spell), raises it by one for an answer that stands, and
// tells the pace through APIClient::Observed, once per attempt sent ahead.
// A refusal that does not follow the rate (the pacer found the server
// refusing first sends at any rate and serving them sent again,
// APIClient::RefusalsFollowRate) says nothing of how many the server takes
// at once: it raises the limit as an answer does, so a server that refuses
// every first send is sent as many at once as one that refuses none.
#ifndef QSR_APICLIENT_SEND_AHEAD_WINDOW_H_
#define QSR_APICLIENT_SEND_AHEAD_WINDOW_H_

#include <array>
#include <cstddef>

#include "apiclient/client.h"
#include "apiclient/in_flight_limit.h"
#include "apiclient/outcome.h"

namespace apiclient {

enum class Lane { kNext, kLater };

class SendAheadWindow {
 public:
  explicit SendAheadWindow(APIClient& client);

  // Whether one more guess of `lane` may start now.
  bool Admits(Lane lane) const;
  // Whether the transport runs fewer exchanges than it can: a request the
  // loop waits for may start at once.
  bool HasRoom() const { return InFlight() < slots_; }
  size_t InFlight() const { return Of(Lane::kNext).in_flight + Of(Lane::kLater).in_flight; }

  // A guess of `lane` started: in flight and held.
  void Sent(Lane lane);
  // A guess of `lane` in flight ended with `outcome`. Tells the limit and
  // the pace; one that `stands` stays held until Left, one that does not is
  // no longer held. Gives the bytes of the answer now held.
  size_t On(Lane lane, StartedRequest& started, const Outcome& outcome, bool stands);
  // When an answer (any status) last came to a guess.
  Clock::TimePoint last_answer() const { return last_answer_; }
  // The guesses in flight were given up after a quiet spell (look_ahead.h):
  // the server is taken to serve fewer at once, as after a time limit.
  void GaveUp() { limit_.OnOverload(); }
  // A held guess left its lane (handed over, dropped or cancelled):
  // `in_flight` when it had not ended, else the `bytes` On gave.
  void Left(Lane lane, bool in_flight, size_t bytes = 0);

  // The next lane holds `entries` announced and not asked for.
  void NextHolds(size_t entries);
  // The next lane was forgotten (Forget), or both (ForgetAll).
  void NextForgotten();
  void AllForgotten();

 private:
  struct Count {
    size_t in_flight = 0;
    size_t held = 0;
  };
  Count& Of(Lane lane) { return counts_[static_cast<size_t>(lane)]; }
  const Count& Of(Lane lane) const { return counts_[static_cast<size_t>(lane)]; }
  bool LaneAdmits(Lane lane, size_t limit) const;
  bool BudgetAdmits(Lane lane) const;
  // The bytes a guess of `lane` in flight is counted at: the lane's
  // expected answer, or the largest expected of any lane while its own is
  // not known.
  size_t Cost(Lane lane) const;
  void Learn(Lane lane, const Outcome& outcome, size_t bytes);

  APIClient& client_;
  InFlightLimit limit_;
  const size_t slots_;  // exchanges the transport runs at once
  std::array<Count, 2> counts_{};
  Clock::TimePoint last_answer_{};
  const size_t budget_;               // the budget's bytes; 0: none known
  size_t held_bytes_ = 0;             // the answers held, ended and not asked for
  std::array<size_t, 2> expected_{};  // per lane: an answer's bytes; 0 while not known
  size_t next_peak_ = 0;              // the most the next lane held since Forget
  bool next_forgotten_ = false;       // Forget came after the last Expect
};

}  // namespace apiclient

#endif  // QSR_APICLIENT_SEND_AHEAD_WINDOW_H_
