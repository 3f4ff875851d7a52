#include "testing/fake_concurrent_transport.h"

#include <algorithm>

namespace testsupport {
namespace {

// The URL's path and query: what follows its authority.
std::string PathOf(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t path = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return path == std::string::npos ? "/" : url.substr(path);
}

util::Error FailureError(FakeConcurrentTransport::Failure failure, const std::string& path) {
  using Failure = FakeConcurrentTransport::Failure;
  switch (failure) {
    case Failure::kNoConnection:
      return util::Error::WithCause("GET " + path + ": connection refused",
                                    apiclient::RefusedError());
    case Failure::kLost:
      return util::Error::WithCause("GET " + path + ": empty reply", apiclient::NoAnswerError());
    default:
      return util::Error::WithCause("GET " + path + ": time limit reached",
                                    apiclient::TimedOutUnansweredError());
  }
}

}  // namespace

FakeConcurrentTransport::FakeConcurrentTransport(std::shared_ptr<util::ManualClock> clock,
                                                 int parallel, util::Duration request_timeout,
                                                 int64_t budget_bytes)
    : clock_(std::move(clock)),
      parallel_(parallel),
      request_timeout_(request_timeout),
      began_(clock_->Now()),
      budget_(budget_bytes) {}

void FakeConcurrentTransport::Script(const std::string& path, std::vector<Answer> answers) {
  scripts_[path] = std::move(answers);
}

FakeConcurrentTransport::Exchange FakeConcurrentTransport::Open(const apiclient::HTTPRequest& req,
                                                                bool ahead) {
  const Exchange id = next_++;
  Flight& f = flights_[id];
  f.path = PathOf(req.URL);
  f.ahead = ahead;
  auto script = scripts_.find(f.path);
  if (script == scripts_.end() || script->second.empty()) {
    f.answer.body = f.path;
  } else {
    const size_t attempt = attempts_[f.path]++;
    f.answer = script->second[std::min(attempt, script->second.size() - 1)];
  }
  const bool slow = f.answer.failure == Failure::kSilent || f.answer.after > request_timeout_;
  f.time_limit = clock_->Now() + request_timeout_;
  f.due = slow ? f.time_limit : clock_->Now() + f.answer.after;
  if (slow) f.answer.failure = Failure::kSilent;
  seen_.push_back(Seen{clock_->Now() - began_, f.path, ahead});
  int live = 0;
  for (const auto& [other, flight] : flights_) live += flight.done ? 0 : 1;
  most_in_flight_ = std::max(most_in_flight_, live);
  Realign();
  return id;
}

// An answer scripted `alone` is due `after` its exchange became the only
// one in flight, and silent (its time limit) while it is not.
void FakeConcurrentTransport::Realign() {
  int live = 0;
  for (const auto& [id, f] : flights_) live += f.done ? 0 : 1;
  for (auto& [id, f] : flights_) {
    if (f.done || !f.answer.alone) continue;
    const bool answers = live == 1 && f.answer.after <= request_timeout_;
    if (answers && f.answer.failure == Failure::kSilent) {
      f.answer.failure = Failure::kNone;
      f.due = std::min(f.time_limit, clock_->Now() + f.answer.after);
    } else if (!answers) {
      f.answer.failure = Failure::kSilent;
      f.due = f.time_limit;
    }
  }
}

// The answer comes (or the failure): an exchange started ahead takes the
// body's bytes from the budget, or is stopped for it.
void FakeConcurrentTransport::Land(Exchange id, Flight& f) {
  f.done = true;
  if (f.ahead) finished_.push_back(id);
  if (f.answer.failure != Failure::kNone) {
    f.error = FailureError(f.answer.failure, f.path);
    return;
  }
  const auto bytes = static_cast<int64_t>(f.answer.body.size());
  if (f.ahead && !f.claimed) {
    if (!budget_.Take(bytes)) {
      f.error =
          util::Error::WithCause("GET " + f.path + ": over budget", apiclient::OverBudgetError());
      return;
    }
    f.budgeted = bytes;
  }
  f.response = std::make_shared<apiclient::HTTPResponse>();
  f.response->StatusCode = f.answer.status;
  f.response->Status =
      std::to_string(f.answer.status) + " " + apiclient::StatusText(f.answer.status);
  f.response->Header.emplace_back("Content-Type", "application/json");
  if (!f.answer.retry_after.empty())
    f.response->Header.emplace_back("Retry-After", f.answer.retry_after);
  f.response->Body = f.answer.body;
}

void FakeConcurrentTransport::FinishDue() {
  for (auto& [id, f] : flights_) {
    if (!f.done && f.due <= clock_->Now()) Land(id, f);
  }
  Realign();
}

// Moves the clock to the next answer due, when it comes within `max_wait`,
// or by `max_wait`; a step with answers due already only takes them.
void FakeConcurrentTransport::Step(util::Duration max_wait) {
  const util::Clock::TimePoint now = clock_->Now();
  util::Clock::TimePoint until = now + max_wait;
  for (const auto& [id, f] : flights_) {
    if (!f.done) until = std::min(until, f.due);
  }
  if (until > now) clock_->Advance(until - now);
  FinishDue();
}

util::Error FakeConcurrentTransport::Do(const apiclient::HTTPRequest& req,
                                        apiclient::HTTPResponsePtr* response) {
  return Take(Open(req, false), response);
}

FakeConcurrentTransport::Exchange FakeConcurrentTransport::Start(
    std::shared_ptr<const apiclient::HTTPRequest> req) {
  const Exchange id = Open(*req, true);
  FinishDue();
  return id;
}

bool FakeConcurrentTransport::Finished(Exchange exchange) const {
  auto it = flights_.find(exchange);
  return it == flights_.end() || it->second.done;
}

const apiclient::HTTPResponse* FakeConcurrentTransport::Peek(Exchange exchange) const {
  auto it = flights_.find(exchange);
  return it == flights_.end() || !it->second.done ? nullptr : it->second.response.get();
}

util::Error FakeConcurrentTransport::PeekError(Exchange exchange) const {
  auto it = flights_.find(exchange);
  return it == flights_.end() || !it->second.done ? util::Error() : it->second.error;
}

void FakeConcurrentTransport::TakeFinished(std::vector<Exchange>* finished) {
  finished->insert(finished->end(), finished_.begin(), finished_.end());
  finished_.clear();
}

util::Error FakeConcurrentTransport::Take(Exchange exchange, apiclient::HTTPResponsePtr* response) {
  auto it = flights_.find(exchange);
  if (it == flights_.end()) return util::Error::New("no such HTTP exchange");
  while (!it->second.done) Step(std::chrono::hours(1));
  util::Error err = it->second.error;
  if (!err) *response = it->second.response;
  Release(exchange);
  budget_.Consumed();
  return err;
}

void FakeConcurrentTransport::Cancel(Exchange exchange) { Release(exchange); }

void FakeConcurrentTransport::Claim(Exchange exchange) {
  auto it = flights_.find(exchange);
  if (it == flights_.end()) return;
  it->second.claimed = true;
  budget_.Give(it->second.budgeted);
  it->second.budgeted = 0;
}

void FakeConcurrentTransport::Release(Exchange exchange) {
  auto it = flights_.find(exchange);
  if (it == flights_.end()) return;
  budget_.Give(it->second.budgeted);
  std::erase(finished_, exchange);
  flights_.erase(it);
  Realign();
}

}  // namespace testsupport
