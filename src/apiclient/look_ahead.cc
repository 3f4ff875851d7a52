#include "apiclient/look_ahead.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <optional>
#include <utility>

namespace apiclient {
namespace {

constexpr auto kStep = std::chrono::seconds(1);
// A quiet spell, while the loop waits for a guess: no guess answered for a
// tenth of the silence limit (what ends an exchange that gets no byte of
// its answer), or for four times the longest wait this run has seen end in
// an answer (a server that answers slowly is not taken for a silent one),
// up to an eighth of the limit: the awaited guess then still has the rest
// of its flight alone, less the time it was sent before the loop asked for
// it. Not less than a tenth: a server that serves one request at a time
// answers the first of a burst of guesses only after its own pause, and a
// spell before that gives up guesses whose work the awaited one then waits
// behind (seen with a twentieth on a busy machine).
constexpr int kQuietShare = 10;
constexpr int kLongestQuietShare = 8;
constexpr int kQuietsAllowed = 4;

}  // namespace

// The lanes and follow-ups interleave a few kinds of request (listing
// pages, guidance; searches and their follow-ups), so the last few rests
// are looked at, the oldest replaced by a new one.
LookAhead::Announced::Announced(RequestMeta meta, Rests* recent) : path_(std::move(meta.Path)) {
  meta.Path.clear();
  for (const std::shared_ptr<const RequestMeta>& rest : *recent) {
    if (rest != nullptr && *rest == meta) {
      rest_ = rest;
      return;
    }
  }
  std::rotate(recent->rbegin(), recent->rbegin() + 1, recent->rend());
  recent->front() = std::make_shared<const RequestMeta>(std::move(meta));
  rest_ = recent->front();
}

bool LookAhead::Announced::Is(const RequestMeta& req) const {
  if (req.Path != path_) return false;
  // Every field but the path, as RequestMeta's own comparison has them.
  RequestMeta without_path = *rest_;
  without_path.Path = req.Path;
  return without_path == req;
}

RequestMeta LookAhead::Announced::Build() const {
  RequestMeta meta = *rest_;
  meta.Path = path_;
  return meta;
}

LookAhead::Entry LookAhead::Queue::TakeUnsent(size_t n) {
  Entry last(std::move(unsent[n - 1]),
             unsent_follow_ups.empty() ? FollowUp() : std::move(unsent_follow_ups[n - 1]));
  unsent.erase(unsent.begin(), unsent.begin() + static_cast<std::ptrdiff_t>(n));
  if (!unsent_follow_ups.empty()) {
    unsent_follow_ups.erase(unsent_follow_ups.begin(),
                            unsent_follow_ups.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return last;
}

LookAhead::LookAhead(std::unique_ptr<APIClient> client)
    : owned_(std::move(client)), client_(*owned_), window_(client_) {}

LookAhead::~LookAhead() = default;  // dropping a started request cancels it

void LookAhead::Expect(const RequestMeta& req, FollowUp follow_up) {
  next_.unsent.emplace_back(req, &recent_rests_);
  next_.unsent_follow_ups.push_back(std::move(follow_up));
  window_.NextHolds(next_.started.size() + next_.unsent.size());
  Refill();
}

void LookAhead::ExpectLater(const RequestMeta& req) {
  later_.unsent.emplace_back(req, &recent_rests_);
  Refill();
}

void LookAhead::Forget() {
  Clear(next_);
  window_.NextForgotten();
  Refill();
}

// Back to the state of a new LookAhead, but for the limit of guesses in
// flight, which is what the run has learnt of the server.
void LookAhead::ForgetAll() {
  Clear(next_);
  Clear(later_);
  window_.AllForgotten();
}

// Finds the request in its lane and drops the entries before it; one not
// sent yet joins the entries sent, first of them.
bool LookAhead::Bring(const RequestMeta& req, Queue** queue, Entries::iterator* at) {
  for (Queue* q : {&next_, &later_}) {
    for (auto it = q->started.begin(); it != q->started.end(); ++it) {
      if (!it->request.Is(req)) continue;
      while (q->started.begin() != it) Drop(*q, q->started.begin());
      *queue = q;
      *at = it;
      return true;
    }
    for (auto it = q->unsent.begin(); it != q->unsent.end(); ++it) {
      if (!it->Is(req)) continue;
      Entry found = q->TakeUnsent(static_cast<size_t>(it - q->unsent.begin()) + 1);
      while (!q->started.empty()) Drop(*q, q->started.begin());
      *queue = q;
      *at = q->started.insert(q->started.end(), std::move(found));
      return true;
    }
  }
  return false;
}

void LookAhead::Send(Queue& queue, Entries::iterator at) {
  at->started = client_.Start(at->request.Build());
  at->state = State::kInFlight;
  at->sent = Now();
  window_.Sent(queue.lane);
  const ConcurrentTransport::Exchange id = client_.ExchangeOf(*at->started);
  if (id == 0) {
    Ended(queue, at);  // not sent: Await gives why
    return;
  }
  flying_[id] = Flying{&queue, at};
}

// The request the loop waits for goes first: when every exchange of the
// transport is taken, the guess sent last gives its place up.
void LookAhead::SendAwaited(Queue& queue, Entries::iterator at) {
  std::erase(follow_ups_, at);
  while (!window_.HasRoom()) CancelNewest();
  Send(queue, at);
}

void LookAhead::CancelNewest() {
  for (Queue* q : {&later_, &next_}) {
    for (auto it = q->started.rbegin(); it != q->started.rend(); ++it) {
      if (it->state != State::kInFlight) continue;
      Cancel(*q, *it);
      return;
    }
  }
}

// A guess in flight given up: it is sent alone at its turn.
void LookAhead::Cancel(Queue& queue, Entry& e) {
  flying_.erase(client_.ExchangeOf(*e.started));
  window_.Left(queue.lane, true);
  e.state = State::kFailed;
  e.started.reset();  // cancels it
}

// A quiet spell: every guess in flight but the awaited one is given up, so
// that the server has the awaited request alone from now on, as a
// sequential run's.
void LookAhead::CancelAllBut(const Entry& awaited) {
  for (Queue* q : {&next_, &later_}) {
    for (Entry& e : q->started) {
      if (&e != &awaited && e.state == State::kInFlight) Cancel(*q, e);
    }
  }
  window_.GaveUp();
}

// A guess ended: the window hears of its outcome; one that failed in
// passing frees its place (it is sent again at its turn), one that stands
// is held, and the follow-up its answer names waits in place behind it.
void LookAhead::Ended(Queue& queue, Entries::iterator at) {
  Entry& e = *at;
  const Outcome outcome = client_.Judge(*e.started);
  const bool stands = outcome.Stands() || AloneWhileAwaited(e, outcome);
  const Clock::TimePoint quiet_since = QuietSince();
  e.bytes = window_.On(queue.lane, *e.started, outcome, stands);
  if (awaited_ != nullptr && window_.last_answer() > quiet_since) {
    longest_quiet_ = std::max(longest_quiet_, window_.last_answer() - quiet_since);
  }
  if (!stands) {
    e.state = State::kFailed;
    e.started.reset();  // frees its place and its memory
    return;
  }
  e.state = State::kEnded;
  if (!e.follow_up) return;
  const Response* answer = client_.Peek(*e.started);
  if (answer == nullptr) return;
  if (std::optional<RequestMeta> next = e.follow_up(*answer)) {
    follow_ups_.push_back(queue.started.insert(
        std::next(at), Entry{Announced(std::move(*next), &recent_rests_), nullptr}));
  }
}

// The awaited request's guess met the time limit before any answer, and it
// was the only request in flight for three quarters of its flight or more:
// what a request sent alone at its turn would have met (sending it again
// would only double the wait). Not nine tenths: a guess is sent a while
// before the loop asks for it (a twentieth of the limit and more on a busy
// machine), and the quiet spell takes up to an eighth.
bool LookAhead::AloneWhileAwaited(const Entry& e, const Outcome& outcome) const {
  if (&e != awaited_ || outcome.cause != OutcomeCause::kTimedOutUnanswered || !alone_since_)
    return false;
  const Clock::TimePoint now = Now();
  return (now - *alone_since_) * 4 >= (now - e.sent) * 3;
}

// Since when the loop has waited with no guess answered.
Clock::TimePoint LookAhead::QuietSince() const {
  return std::max(awaited_since_, window_.last_answer());
}

// How long the loop may still wait for its guess with nothing answered
// before the quiet spell begins.
util::Duration LookAhead::QuietLeft() const {
  const util::Duration limit = client_.SilenceLimit();
  const util::Duration quiet = std::clamp<util::Duration>(
      longest_quiet_ * kQuietsAllowed, limit / kQuietShare, limit / kLongestQuietShare);
  return quiet - (Now() - QuietSince());
}

// Waits for the awaited guess `at` to end, starting what the window admits
// meanwhile, until a quiet spell: then every other guess is given up and
// nothing new starts before it ended. Notes since when it is the only
// request in flight.
void LookAhead::WaitFor(Entries::iterator at) {
  awaited_ = &*at;
  awaited_since_ = Now();
  while (at->state == State::kInFlight) {
    if (!quiet_ && QuietLeft() <= util::Duration::zero()) {
      CancelAllBut(*at);
      quiet_ = true;
    }
    if (window_.InFlight() > 1) {
      alone_since_.reset();
    } else if (!alone_since_) {
      alone_since_ = Now();
    }
    StepAndTake(quiet_ ? kStep : std::max(QuietLeft(), util::Duration::zero()));
    if (at->state == State::kInFlight && !quiet_) Refill();
  }
  awaited_ = nullptr;
  alone_since_.reset();
  quiet_ = false;
}

Clock::TimePoint LookAhead::Now() const {
  return client_.Time ? client_.Time->Now() : SystemClock()->Now();
}

void LookAhead::Drop(Queue& queue, Entries::iterator at) {
  switch (at->state) {
    case State::kInFlight:
      flying_.erase(client_.ExchangeOf(*at->started));
      window_.Left(queue.lane, true);
      break;
    case State::kEnded:
      window_.Left(queue.lane, false, at->bytes);
      break;
    case State::kUnsent:
      std::erase(follow_ups_, at);
      break;
    case State::kFailed:
      break;
  }
  queue.started.erase(at);  // dropping a started request cancels it
}

void LookAhead::Clear(Queue& queue) {
  while (!queue.started.empty()) Drop(queue, queue.started.begin());
  queue.unsent.clear();
  queue.unsent_follow_ups.clear();
}

// Sends the queue's unsent entries in order while the window admits them;
// false when one is left.
bool LookAhead::SendFrom(Queue& queue) {
  while (!queue.unsent.empty()) {
    if (!window_.Admits(queue.lane)) return false;
    auto at = queue.started.insert(queue.started.end(), queue.TakeUnsent(1));
    Send(queue, at);
  }
  return true;
}

// Starts what the window admits: follow-ups, then the next lane, then the
// later lane.
void LookAhead::Refill() {
  while (!follow_ups_.empty()) {
    if (!window_.Admits(Lane::kNext)) return;
    const Entries::iterator at = follow_ups_.front();
    follow_ups_.pop_front();
    Send(next_, at);
  }
  if (SendFrom(next_)) SendFrom(later_);
}

// Looks at the guesses that ended since the last look.
void LookAhead::TakeEnded() {
  finished_.clear();
  client_.TakeFinished(&finished_);
  for (ConcurrentTransport::Exchange id : finished_) {
    auto it = flying_.find(id);
    if (it == flying_.end()) continue;  // dropped or handed over already
    const Flying flying = it->second;
    flying_.erase(it);
    Ended(*flying.queue, flying.at);
  }
}

// Drives the exchanges until one ends or a second passes (or `most`, or
// less when the pacer lets a guess go sooner), and looks at those that
// ended.
void LookAhead::StepAndTake(util::Duration most) {
  util::Duration wait = std::min<util::Duration>(kStep, most);
  if (util::Duration paced = client_.StartDelay(); paced > util::Duration::zero())
    wait = std::min(wait, paced);
  client_.Step(wait);
  TakeEnded();
}

// Sends the request as a sequential run does: with no guess in flight, so
// that the server sees it alone; nothing new starts meanwhile.
util::Error LookAhead::SendAlone(const RequestMeta& req, const Target& result,
                                 const Target& failure, ResponsePtr* response) {
  TakeEnded();
  while (window_.InFlight() > 0) StepAndTake();
  return client_.DoReq(req, result, failure, response);
}

util::Error LookAhead::DoReq(const RequestMeta& req, const Target& result, const Target& failure,
                             ResponsePtr* response) {
  TakeEnded();  // so that what ended no longer counts as in flight
  Queue* queue = nullptr;
  Entries::iterator at;
  if (!Bring(req, &queue, &at)) {
    if (window_.InFlight() == 0) return SendAlone(req, result, failure, response);
    // Guesses are in flight (the loop may ask for them much later): this
    // request does not wait for them to end; alone only if it fails in
    // passing.
    queue = &next_;
    at =
        next_.started.insert(next_.started.begin(), Entry{Announced(req, &recent_rests_), nullptr});
  }
  if (at->state == State::kUnsent) SendAwaited(*queue, at);
  if (at->state == State::kInFlight) {
    client_.Claim(*at->started);
    WaitFor(at);
  }
  if (at->state == State::kFailed) {
    Drop(*queue, at);
    return SendAlone(req, result, failure, response);
  }
  std::shared_ptr<StartedRequest> started = std::move(at->started);
  Drop(*queue, at);
  Refill();
  // What Refill started reaches the wire only when the transport is
  // stepped, and answers come in only then: without this step the requests
  // in flight would dwindle while the loop decodes the answers it holds.
  client_.Step(util::Duration::zero());
  return client_.Await(*started, result, failure, response);
}

}  // namespace apiclient
