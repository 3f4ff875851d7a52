#include "adapter/look_ahead.h"

#include <chrono>
#include <utility>

namespace adapter {

bool SameRequest(const apiclient::RequestMeta& a, const apiclient::RequestMeta& b) {
  return a.Path == b.Path && a.QueryParams == b.QueryParams && a.Description == b.Description &&
         a.Method == b.Method && a.Headers == b.Headers && a.MediaType == b.MediaType &&
         a.AcceptContentTypes == b.AcceptContentTypes && a.BodyContent == b.BodyContent &&
         a.DisableEncoding == b.DisableEncoding;
}

std::unique_ptr<LookAhead> LookAhead::Over(apiclient::APIClientImpl& client) {
  auto* real = dynamic_cast<apiclient::APIClient*>(&client);
  if (real == nullptr || real->Parallel() <= 1) return nullptr;
  return std::make_unique<LookAhead>(*real);
}

LookAhead::LookAhead(apiclient::APIClient& client)
    : client_(client),
      in_flight_limit_(static_cast<size_t>(client.Parallel())),
      started_limit_(2 * static_cast<size_t>(client.Parallel())) {}

LookAhead::~LookAhead() = default;  // dropping a started request cancels it

void LookAhead::Expect(apiclient::RequestMeta req, FollowUp follow_up) {
  queue_.push_back(Entry{std::move(req), std::move(follow_up), nullptr, false});
  Refill();
}

void LookAhead::Forget() { queue_.clear(); }

LookAhead::Queue::iterator LookAhead::Find(const apiclient::RequestMeta& req) {
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (SameRequest(it->meta, req)) return it;
  }
  return queue_.end();
}

// Looks at the answers that came in for the follow-ups they name, then
// fills the free places. Started entries sit near the front: Refill starts
// them earliest first, and only follow-ups (at most one per started entry)
// are put in between, so the scan stops after twice the held number.
void LookAhead::Progress() {
  size_t scanned = 0;
  for (auto it = queue_.begin(); it != queue_.end() && scanned <= 2 * started_limit_;
       ++it, ++scanned) {
    Entry& e = *it;
    if (!e.started || e.followed || !client_.Ready(*e.started)) continue;
    e.followed = true;
    if (!e.follow_up) continue;
    const apiclient::Response* answer = client_.Peek(*e.started);
    if (answer == nullptr) continue;
    if (std::optional<apiclient::RequestMeta> next = e.follow_up(*answer)) {
      queue_.insert(std::next(it), Entry{std::move(*next), nullptr, nullptr, false});
    }
  }
  Refill();
}

// Starts announced requests, earliest first, while fewer than N are in
// flight and fewer than 2N are held.
void LookAhead::Refill() {
  size_t in_flight = 0;
  size_t held = 0;
  for (Entry& e : queue_) {
    if (held >= started_limit_ || in_flight >= in_flight_limit_) return;
    if (!e.started) e.started = client_.Start(e.meta);
    ++held;
    if (!client_.Ready(*e.started)) ++in_flight;
  }
}

util::Error LookAhead::DoReq(const apiclient::RequestMeta& req, const apiclient::Target& result,
                             const apiclient::Target& failure, apiclient::ResponsePtr* response) {
  auto it = Find(req);
  if (it == queue_.end()) return client_.DoReq(req, result, failure, response);
  queue_.erase(queue_.begin(), it);  // announced, but the loop went past them
  Entry& next = queue_.front();
  if (!next.started) next.started = client_.Start(next.meta);
  while (!client_.Ready(*next.started)) {
    client_.Step(std::chrono::seconds(1));
    Progress();
  }
  Progress();
  std::shared_ptr<apiclient::StartedRequest> started = std::move(next.started);
  queue_.pop_front();
  Refill();
  return client_.Await(*started, result, failure, response);
}

}  // namespace adapter
