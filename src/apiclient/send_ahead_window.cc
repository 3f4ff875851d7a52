#include "apiclient/send_ahead_window.h"

#include <algorithm>

namespace apiclient {
namespace {

// Guesses each lane may hold, sent and not yet asked for, per exchange the
// transport runs at once. The next lane's requests are asked for soon; the
// later lane's guidance answers wait for the whole listing, a few hundred
// bytes each, and while the loop reads pages they keep the connections
// busy.
constexpr size_t kNextHeldPerSlot = 2;
constexpr size_t kLaterHeldPerSlot = 16;
// Guesses of a lane in flight while the size of its answers is not known.
// A first burst of answers larger than the budget's share then overflows
// it by at most this many (the budget holds two of the largest answers):
// 3% of a thousand guidance requests. Below it the first burst is not held
// back at all, so up to 32 in flight a run loses nothing, and with 64 a run
// of small answers sends half of its first round trip's guesses one round
// trip later (fewer held back cost a round trip or two at a distance: 8
// made a 10,000-entry run at 50 ms 0.1 s slower).
constexpr size_t kSlowStart = 32;

}  // namespace

SendAheadWindow::SendAheadWindow(APIClient& client)
    : client_(client),
      limit_(client.Parallel()),
      slots_(static_cast<size_t>(client.Parallel())),
      budget_(static_cast<size_t>(std::max<int64_t>(0, client.AheadBudgetBytes()))) {}

bool SendAheadWindow::Admits(Lane lane) const {
  const size_t limit = std::min(static_cast<size_t>(limit_.current()), slots_);
  if (InFlight() >= limit || !LaneAdmits(lane, limit)) return false;
  return BudgetAdmits(lane) && client_.StartDelay() <= util::Duration::zero();
}

size_t SendAheadWindow::Cost(Lane lane) const {
  const size_t own = expected_[static_cast<size_t>(lane)];
  return own != 0 ? own : std::max(expected_[0], expected_[1]);
}

bool SendAheadWindow::BudgetAdmits(Lane lane) const {
  if (client_.AheadBudgetFull()) return false;
  if (budget_ == 0) return true;
  const size_t own = expected_[static_cast<size_t>(lane)];
  if (own == 0 && Of(lane).in_flight >= kSlowStart) return false;
  size_t need = held_bytes_ + own;
  for (Lane l : {Lane::kNext, Lane::kLater}) need += Of(l).in_flight * Cost(l);
  return need <= budget_ && (own != 0 || need < budget_);
}

bool SendAheadWindow::LaneAdmits(Lane lane, size_t limit) const {
  const Count& count = Of(lane);
  if (lane == Lane::kNext) return count.held < kNextHeldPerSlot * slots_;
  const size_t reserve = next_forgotten_ ? 0 : next_peak_ + 1;
  return count.held + reserve < kLaterHeldPerSlot * slots_ && count.in_flight + reserve < limit;
}

void SendAheadWindow::Sent(Lane lane) {
  ++Of(lane).in_flight;
  ++Of(lane).held;
}

size_t SendAheadWindow::On(Lane lane, StartedRequest& started, const Outcome& outcome,
                           bool stands) {
  --Of(lane).in_flight;
  // The pace hears first: whether the server's refusals follow the rate
  // counts this one.
  client_.ObservedAhead(started, outcome);
  const bool off_rate = outcome.kind() == OutcomeKind::kRefused && !client_.RefusalsFollowRate();
  if (outcome.rules().lowers_in_flight && !off_rate) {
    limit_.OnOverload();
  } else if (outcome.Stands() || off_rate) {
    limit_.OnAnswer();
  }
  const Response* answer = client_.Peek(started);
  if (answer != nullptr) last_answer_ = client_.Time ? client_.Time->Now() : SystemClock()->Now();
  const size_t bytes = stands && answer != nullptr ? answer->Body.size() : 0;
  Learn(lane, outcome, bytes);
  if (!stands) {
    --Of(lane).held;
    return 0;
  }
  held_bytes_ += bytes;
  return bytes;
}

// An answer that stands tells its lane's size; one stopped for the budget
// says the lane's answers are larger than counted: those in flight (this
// one among them) had about the budget left over between them when it was
// stopped, and each had more to come.
void SendAheadWindow::Learn(Lane lane, const Outcome& outcome, size_t bytes) {
  size_t& expected = expected_[static_cast<size_t>(lane)];
  if (outcome.cause == OutcomeCause::kOverBudget) {
    const size_t left = budget_ - std::min(budget_, held_bytes_);
    expected = std::max({expected, left / (InFlight() + 1), size_t{1}});
    return;
  }
  if (outcome.Stands()) expected = std::max({expected, bytes, size_t{1}});
}

void SendAheadWindow::Left(Lane lane, bool in_flight, size_t bytes) {
  if (in_flight) --Of(lane).in_flight;
  --Of(lane).held;
  held_bytes_ -= std::min(held_bytes_, bytes);
}

void SendAheadWindow::NextHolds(size_t entries) {
  next_peak_ = std::max(next_peak_, entries);
  next_forgotten_ = false;
}

void SendAheadWindow::NextForgotten() {
  next_peak_ = 0;
  next_forgotten_ = true;
}

void SendAheadWindow::AllForgotten() {
  next_peak_ = 0;
  next_forgotten_ = false;
}

}  // namespace apiclient
