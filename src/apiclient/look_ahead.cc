#include "apiclient/look_ahead.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace apiclient {
namespace {

constexpr auto kStep = std::chrono::seconds(1);
// Guesses each lane may hold, sent and not yet asked for, per exchange the
// transport runs at once. The next lane's requests are asked for soon; the
// later lane's guidance answers wait for the whole listing, a few hundred
// bytes each, and while the loop reads pages they keep the connections
// busy.
constexpr size_t kNextHeldPerSlot = 2;
constexpr size_t kLaterHeldPerSlot = 16;

}  // namespace

LookAhead::LookAhead(std::shared_ptr<APIClient> client)
    : owned_(std::move(client)),
      client_(*owned_),
      limit_(client_.Parallel()),
      slots_(static_cast<size_t>(client_.Parallel())),
      next_held_limit_(kNextHeldPerSlot * slots_),
      later_held_limit_(kLaterHeldPerSlot * slots_) {}

LookAhead::~LookAhead() = default;  // dropping a started request cancels it

void LookAhead::Expect(const RequestMeta& req, FollowUp follow_up) {
  Announce(next_, Entry{req, std::move(follow_up)});
  next_peak_ = std::max(next_peak_, next_.entries.size());
  next_forgotten_ = false;
  Refill();
}

void LookAhead::ExpectLater(const RequestMeta& req) {
  Announce(later_, Entry{req, nullptr});
  Refill();
}

void LookAhead::Forget() {
  Clear(next_);
  next_peak_ = 0;
  next_forgotten_ = true;
  Refill();
}

// Back to the state of a new LookAhead, but for the limit of guesses in
// flight, which is what the run has learnt of the server.
void LookAhead::ForgetAll() {
  Clear(next_);
  Clear(later_);
  next_peak_ = 0;
  next_forgotten_ = false;
}

bool LookAhead::Find(const RequestMeta& req, Lane** lane, Queue::iterator* at) {
  for (Lane* l : {&next_, &later_}) {
    for (auto it = l->entries.begin(); it != l->entries.end(); ++it) {
      if (it->meta == req) {
        *lane = l;
        *at = it;
        return true;
      }
    }
  }
  return false;
}

void LookAhead::Announce(Lane& lane, Entry e) {
  e.order = lane.last_order += 2;
  auto at = lane.entries.insert(lane.entries.end(), std::move(e));
  if (lane.unsent == lane.entries.end()) lane.unsent = at;
}

// For a request the loop makes that was not announced; it is sent at once.
LookAhead::Queue::iterator LookAhead::InsertFront(Lane& lane, Entry e) {
  e.order = lane.entries.empty() ? (lane.last_order += 2) : lane.entries.front().order - 2;
  return lane.entries.insert(lane.entries.begin(), std::move(e));
}

// A follow-up comes right after the answer that named it, before the
// requests announced after that one, so it may become the first unsent.
void LookAhead::InsertFollowUp(Lane& lane, Queue::iterator after, RequestMeta meta) {
  Entry e{std::move(meta), nullptr};
  e.order = after->order + 1;
  auto at = lane.entries.insert(std::next(after), std::move(e));
  if (lane.unsent == lane.entries.end() || at->order < lane.unsent->order) lane.unsent = at;
}

void LookAhead::Send(Lane& lane, Queue::iterator at) {
  at->started = client_.Start(at->meta);
  at->state = State::kInFlight;
  at->watched = watched_.insert(watched_.end(), Watched{&lane, at});
  ++lane.in_flight;
  ++lane.held;
  if (at == lane.unsent) PassUnsent(lane);
}

// Moves the first unsent entry on. Entries after it are unsent too, but
// for follow-ups sent before them, which are passed over here.
void LookAhead::PassUnsent(Lane& lane) {
  do {
    ++lane.unsent;
  } while (lane.unsent != lane.entries.end() && lane.unsent->state != State::kAnnounced);
}

void LookAhead::EndFlight(Lane& lane, Entry& e, State to) {
  watched_.erase(e.watched);
  --lane.in_flight;
  e.state = to;
  if (to != State::kFailed) return;
  --lane.held;
  e.started.reset();  // frees its place and its memory
}

void LookAhead::Drop(Lane& lane, Queue::iterator at) {
  if (at->state == State::kInFlight) EndFlight(lane, *at, State::kFailed);
  if (at->state == State::kEnded) --lane.held;
  if (at == lane.unsent) PassUnsent(lane);
  lane.entries.erase(at);  // dropping a started request cancels it
}

void LookAhead::DropBefore(Lane& lane, Queue::iterator at) {
  while (lane.entries.begin() != at) Drop(lane, lane.entries.begin());
}

void LookAhead::Clear(Lane& lane) { DropBefore(lane, lane.entries.end()); }

// Looks at the guesses that ended: each tells the limit of guesses in
// flight how the server copes, one that failed in passing is dropped (and
// marked to be sent again at its turn), and an answer that stands is asked
// for the follow-up it names.
void LookAhead::Observe() {
  for (auto w = watched_.begin(); w != watched_.end();) {
    Lane& lane = *w->lane;
    const Queue::iterator at = w->at;
    ++w;  // EndFlight takes the entry out of watched_
    const APIClient::Guess guess = client_.Judge(*at->started);
    if (guess == APIClient::Guess::kInFlight) continue;
    if (guess != APIClient::Guess::kAnswer) {
      if (guess == APIClient::Guess::kOverload) limit_.OnOverload();
      EndFlight(lane, *at, State::kFailed);
      continue;
    }
    limit_.OnAnswer();
    EndFlight(lane, *at, State::kEnded);
    if (!at->follow_up) continue;
    const Response* answer = client_.Peek(*at->started);
    if (answer == nullptr) continue;
    if (std::optional<RequestMeta> next = at->follow_up(*answer)) {
      InsertFollowUp(lane, at, std::move(*next));
    }
  }
}

// Starts announced requests, the next lane's first and each lane's
// earliest first, while fewer than the limit are in flight, the lane holds
// fewer than its bound and the budget of answers sent ahead has room. The
// later lane leaves free, of both bounds, as many places as the next lane
// has held at most, and one more: a place the next lane frees is taken
// again by the next lane's following request (announced only after this
// runs), and over HTTP/1.1 that request then finds an idle connection
// instead of opening one. Once the next lane is forgotten the later lane
// has all.
void LookAhead::Refill() {
  const size_t limit = std::min(static_cast<size_t>(limit_.current()), slots_);
  while (next_.unsent != next_.entries.end()) {
    if (next_.held >= next_held_limit_ || InFlight() >= limit || !MayStart()) return;
    Send(next_, next_.unsent);
  }
  const size_t reserve = next_forgotten_ ? 0 : next_peak_ + 1;
  while (later_.unsent != later_.entries.end()) {
    if (later_.held + reserve >= later_held_limit_ || later_.in_flight + reserve >= limit ||
        InFlight() >= limit || !MayStart()) {
      return;
    }
    Send(later_, later_.unsent);
  }
}

// A guess never waits: with the budget full or the pacer holding requests
// back, the next Step comes back to Refill.
bool LookAhead::MayStart() const {
  return !client_.AheadBudgetFull() && client_.StartDelay() <= util::Duration::zero();
}

void LookAhead::StepAndObserve() {
  // Back in time to start the next guess when the pacer lets one go.
  util::Duration wait = kStep;
  if (util::Duration paced = client_.StartDelay(); paced > util::Duration::zero())
    wait = std::min(wait, paced);
  client_.Step(wait);
  Observe();
}

// Sends the request as a sequential run does: with no guess in flight, so
// that the server sees it alone.
util::Error LookAhead::SendAlone(const RequestMeta& req, const Target& result,
                                 const Target& failure, ResponsePtr* response) {
  while (InFlight() > 0) StepAndObserve();
  return client_.DoReq(req, result, failure, response);
}

util::Error LookAhead::DoReq(const RequestMeta& req, const Target& result, const Target& failure,
                             ResponsePtr* response) {
  Lane* lane = nullptr;
  Queue::iterator at;
  if (!Find(req, &lane, &at)) {
    if (InFlight() == 0) return SendAlone(req, result, failure, response);
    // Guesses are in flight (the loop may ask for them much later): this
    // request does not wait for them to end, it goes as a guess at its
    // turn, and alone only if that fails in passing.
    lane = &next_;
    at = InsertFront(next_, Entry{req, nullptr});
  }
  DropBefore(*lane, at);  // announced, but the loop went past them
  Entry& next = *at;
  if (next.state == State::kAnnounced) {
    // Its turn came before it was sent ahead: a guess like the others,
    // started once the transport has room for it.
    while (InFlight() >= slots_) StepAndObserve();
    Send(*lane, at);
  }
  if (next.started) {
    client_.Claim(*next.started);
    // Observe drops the guess when it failed in passing.
    while (next.state == State::kInFlight && !client_.Ready(*next.started)) {
      StepAndObserve();
      Refill();
    }
    Observe();
  }
  if (next.state == State::kFailed) {
    Drop(*lane, at);
    return SendAlone(req, result, failure, response);
  }
  std::shared_ptr<StartedRequest> started = std::move(next.started);
  Drop(*lane, at);
  Refill();
  // What Refill started reaches the wire only when the transport is
  // stepped, and answers come in only then: without this step the requests
  // in flight would dwindle while the loop decodes the answers it holds.
  client_.Step(util::Duration::zero());
  return client_.Await(*started, result, failure, response);
}

}  // namespace apiclient
