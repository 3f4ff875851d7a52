#include "apiclient/look_ahead.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace apiclient {
namespace {

constexpr auto kStep = std::chrono::seconds(1);

}  // namespace

LookAhead::LookAhead(std::shared_ptr<APIClient> client)
    : owned_(std::move(client)),
      client_(*owned_),
      limit_(client_.Parallel()),
      slots_(static_cast<size_t>(client_.Parallel())),
      started_limit_(2 * static_cast<size_t>(client_.Parallel())) {}

LookAhead::~LookAhead() = default;  // dropping a started request cancels it

void LookAhead::Expect(const RequestMeta& req, FollowUp follow_up) {
  next_.push_back(Entry{req, std::move(follow_up), nullptr});
  next_peak_ = std::max(next_peak_, next_.size());
  next_forgotten_ = false;
  Refill();
}

void LookAhead::ExpectLater(const RequestMeta& req) {
  later_.push_back(Entry{req, nullptr, nullptr});
  Refill();
}

void LookAhead::Forget() {
  next_.clear();
  next_peak_ = 0;
  next_forgotten_ = true;
  Refill();
}

// Back to the state of a new LookAhead, but for the limit of guesses in
// flight, which is what the run has learnt of the server.
void LookAhead::ForgetAll() {
  next_.clear();  // dropping a started request cancels it
  later_.clear();
  next_peak_ = 0;
  next_forgotten_ = false;
}

LookAhead::Queue* LookAhead::Find(const RequestMeta& req, Queue::iterator* at) {
  for (Queue* lane : {&next_, &later_}) {
    for (auto it = lane->begin(); it != lane->end(); ++it) {
      if (it->meta == req) {
        *at = it;
        return lane;
      }
    }
  }
  return nullptr;
}

void LookAhead::Observe() {
  ObserveLane(next_);
  ObserveLane(later_);
}

// Looks at the guesses of a lane that ended: each tells the limit of
// guesses in flight how the server copes, one that failed in passing is
// dropped (and marked to be sent again at its turn), and an answer that
// stands is asked for the follow-up it names. Sent and failed entries sit
// near the front of their lane: Refill starts them earliest first, and
// only follow-ups (at most one per sent entry) are put in between, so the
// scan stops after twice the held number.
void LookAhead::ObserveLane(Queue& lane) {
  size_t scanned = 0;
  for (auto it = lane.begin(); it != lane.end() && scanned <= 2 * started_limit_; ++it, ++scanned) {
    Entry& e = *it;
    if (!e.started || e.judged) continue;
    const APIClient::Guess guess = client_.Judge(*e.started);
    if (guess == APIClient::Guess::kInFlight) continue;
    e.judged = true;
    if (guess != APIClient::Guess::kAnswer) {
      if (guess == APIClient::Guess::kOverload) limit_.OnOverload();
      e.failed = true;
      e.started.reset();  // frees its place and its memory
      continue;
    }
    limit_.OnAnswer();
    if (!e.follow_up) continue;
    const Response* answer = client_.Peek(*e.started);
    if (answer == nullptr) continue;
    if (std::optional<RequestMeta> next = e.follow_up(*answer)) {
      lane.insert(std::next(it), Entry{std::move(*next), nullptr, nullptr});
    }
  }
}

// Starts announced requests, the next lane's first and each lane's
// earliest first, while fewer than the limit are in flight, fewer than 2N
// are held and the budget of answers sent ahead has room. The later lane
// leaves free, of both bounds, as many places as the next lane has held at
// most, and one more: a place the next lane frees is taken again by the
// next lane's following request (announced only after this runs), and
// over HTTP/1.1 that request then finds an idle connection instead of
// opening one. Once the next lane is forgotten the later lane has all.
void LookAhead::Refill() {
  const size_t limit = std::min(static_cast<size_t>(limit_.current()), slots_);
  const size_t reserve = next_forgotten_ ? 0 : next_peak_ + 1;
  size_t in_flight = 0;
  size_t held = 0;
  for (Entry& e : next_) {
    if (held >= started_limit_ || in_flight >= limit) return;
    if (!StartIfDue(e)) return;
    ++held;
    if (e.started && !client_.Ready(*e.started)) ++in_flight;
  }
  size_t later_in_flight = 0;
  size_t later_held = 0;
  for (Entry& e : later_) {
    if (held >= started_limit_ || in_flight >= limit || later_held + reserve >= started_limit_ ||
        later_in_flight + reserve >= limit) {
      return;
    }
    if (!StartIfDue(e)) return;
    ++held;
    ++later_held;
    if (e.started && !client_.Ready(*e.started)) {
      ++in_flight;
      ++later_in_flight;
    }
  }
}

// Starts the entry unless it was sent already or failed; false when
// nothing more may start now.
bool LookAhead::StartIfDue(Entry& e) {
  if (e.started || e.failed) return true;
  // A guess never waits: with the budget full or the pacer holding
  // requests back, the next Step comes back here.
  if (client_.AheadBudgetFull() || client_.StartDelay() > util::Duration::zero()) return false;
  e.started = client_.Start(e.meta);
  return true;
}

size_t LookAhead::InFlight(const Queue& lane) const {
  size_t in_flight = 0;
  size_t scanned = 0;
  for (auto it = lane.begin(); it != lane.end() && scanned <= 2 * started_limit_; ++it, ++scanned) {
    if (it->started && !client_.Ready(*it->started)) ++in_flight;
  }
  return in_flight;
}

size_t LookAhead::InFlight() const { return InFlight(next_) + InFlight(later_); }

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
  Queue::iterator it;
  Queue* lane = Find(req, &it);
  if (lane == nullptr) {
    if (InFlight() == 0) return SendAlone(req, result, failure, response);
    // Guesses are in flight (the loop may ask for them much later): this
    // request does not wait for them to end, it goes as a guess at its
    // turn, and alone only if that fails in passing.
    lane = &next_;
    it = next_.insert(next_.begin(), Entry{req, nullptr, nullptr});
  }
  lane->erase(lane->begin(), it);  // announced, but the loop went past them
  Entry& next = lane->front();
  if (!next.started && !next.failed) {
    // Its turn came before it was sent ahead: a guess like the others,
    // started once the transport has room for it.
    while (InFlight() >= slots_) StepAndObserve();
    next.started = client_.Start(next.meta);
  }
  if (next.started) {
    client_.Claim(*next.started);
    // Observe drops the guess when it failed in passing.
    while (next.started && !client_.Ready(*next.started)) {
      StepAndObserve();
      Refill();
    }
    Observe();
  }
  if (next.failed) {
    lane->pop_front();
    return SendAlone(req, result, failure, response);
  }
  std::shared_ptr<StartedRequest> started = std::move(next.started);
  lane->pop_front();
  Refill();
  return client_.Await(*started, result, failure, response);
}

}  // namespace apiclient
