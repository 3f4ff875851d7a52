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

}  // namespace

SendAheadWindow::SendAheadWindow(APIClient& client)
    : client_(client), limit_(client.Parallel()), slots_(static_cast<size_t>(client.Parallel())) {}

bool SendAheadWindow::Admits(Lane lane) const {
  const size_t limit = std::min(static_cast<size_t>(limit_.current()), slots_);
  if (InFlight() >= limit || !LaneAdmits(lane, limit)) return false;
  return BudgetAdmits() && client_.StartDelay() <= util::Duration::zero();
}

bool SendAheadWindow::BudgetAdmits() const {
  if (client_.AheadBudgetFull()) return false;
  return room_ == 0 || held_bytes_ + (InFlight() + 1) * largest_ <= room_;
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
  if (outcome.rules().lowers_in_flight) {
    limit_.OnOverload();
  } else if (outcome.Stands()) {
    limit_.OnAnswer();
  }
  client_.ObservedAhead(started, outcome);
  // The answers held fit the budget when one more was stopped: a room no
  // smaller than that (and than one of the largest answers) is sure.
  if (outcome.cause == OutcomeCause::kOverBudget) {
    room_ = std::max({room_, held_bytes_, largest_, size_t{1}});
  }
  const Response* answer = client_.Peek(started);
  if (answer != nullptr) last_answer_ = client_.Time ? client_.Time->Now() : SystemClock()->Now();
  if (!stands) {
    --Of(lane).held;
    return 0;
  }
  const size_t bytes = answer != nullptr ? answer->Body.size() : 0;
  held_bytes_ += bytes;
  largest_ = std::max(largest_, bytes);
  return bytes;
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
