// Sending the next requests of a sequential loop before it asks for them.
//
// A way of working that knows which requests it will make next announces
// them with Expect, in the order it will make them, and then makes its
// requests through the LookAhead as before, one after another. The
// LookAhead keeps up to N of the announced requests in flight (N the
// client's Parallel()), and hands each answer over when the loop asks for
// exactly that request: judged, decoded and logged at that moment, through
// the client's Await, so the loop sees and logs what a sequential run sees
// and logs, in the same order. An answer may name the request that follows
// it (a component search names the component version to fetch); a
// FollowUp tells that request early, and it is sent as soon as the answer
// is in, ahead of later announced ones.
//
// Announced requests form two lanes, each in the order the loop makes its
// requests: the next lane (Expect), the requests the loop makes next, and
// the later lane (ExpectLater), requests it makes after those, announced
// while it is still busy with the next lane (the guidance of the keys a
// listing page names, while further pages are read). Asking for a request
// drops the announced requests before it in its own lane only, so the two
// may be announced and asked for in any order. The next lane comes first:
// its requests are sent before any of the later lane, and the later lane
// leaves free, in flight and among the held, as many places as the next
// lane has used at most, and one more for a request not announced, until
// Forget says the next lane is done: a request the loop waits for never
// waits behind guesses it asks for later.
//
// Every answer to a request sent ahead is a guess, never a verdict: it
// counts only when it is what the request sent alone at its turn gets. A
// guess that failed in passing (429, 502, 503 or 504; no connection; the
// connection lost before any answer; a time limit; the memory budget
// below) is dropped without a trace, and the request is sent again when
// the loop reaches it, as a sequential run sends it: once the guesses
// still in flight have ended, alone, under the retry strategy from its
// first attempt and with its time limits starting then. A request the loop
// makes that was not announced is sent the same way when no guess is in
// flight, and otherwise as a guess at its turn (sent again alone if it
// fails in passing), so that it does not wait for guesses the loop asks
// for later. Announced requests before one the loop asks for in its lane
// are dropped, as are all still held when the LookAhead goes (what is in
// flight is cancelled). So a wrong guess costs extra requests, never a
// different result.
//
// How many guesses are in flight follows the server (in_flight_limit.h):
// halved when it answers 429 or 503, refuses a connection or lets a guess
// time out, raised by one with each answer, never above N. Nothing is
// ever started beyond the N exchanges the transport runs at once, so no
// request waits in a queue of the transport with its time limits running.
//
// Memory: at most 2N announced requests of both lanes together are sent
// and not yet asked for, and their answers, held or in flight, share the
// transport's budget of answers sent ahead; nothing more is sent ahead
// while it is full. The answer the loop waits for is outside the budget.
#ifndef QSR_APICLIENT_LOOK_AHEAD_H_
#define QSR_APICLIENT_LOOK_AHEAD_H_

#include <functional>
#include <list>
#include <memory>
#include <optional>

#include "apiclient/client.h"
#include "apiclient/in_flight_limit.h"
#include "util/error.h"

namespace apiclient {

class LookAhead : public apiclient::APIClientImpl {
 public:
  // The request an answer says comes next, or none.
  using FollowUp =
      std::function<std::optional<apiclient::RequestMeta>(const apiclient::Response& answer)>;

  // A LookAhead over `client` when it sends requests ahead (a client whose
  // HTTP client is concurrent); null otherwise, and the caller then sends
  // through `client` as it always did.
  static std::unique_ptr<LookAhead> Over(apiclient::APIClientImpl& client);

  explicit LookAhead(apiclient::APIClient& client);
  ~LookAhead() override;
  LookAhead(const LookAhead&) = delete;
  LookAhead& operator=(const LookAhead&) = delete;

  // Announces the next request after those announced before in the next
  // lane.
  void Expect(apiclient::RequestMeta req, FollowUp follow_up = {});
  // Announces a request of the later lane, after those announced before in
  // it.
  void ExpectLater(apiclient::RequestMeta req);
  // Drops every request of the next lane not yet asked for; the later lane
  // stays.
  void Forget();

  util::Error DoReq(const apiclient::RequestMeta& req, const apiclient::Target& result,
                    const apiclient::Target& failure,
                    apiclient::ResponsePtr* response = nullptr) override;

 private:
  struct Entry {
    apiclient::RequestMeta meta;
    FollowUp follow_up;
    std::shared_ptr<apiclient::StartedRequest> started;
    bool judged = false;  // its guess has ended and was looked at
    bool failed = false;  // its guess failed in passing: sent again at its turn
  };
  using Queue = std::list<Entry>;

  // The lane holding the request and its place there; null when it was
  // not announced.
  Queue* Find(const apiclient::RequestMeta& req, Queue::iterator* at);
  void Observe();
  void ObserveLane(Queue& lane);
  void Refill();
  bool StartIfDue(Entry& e);
  size_t InFlight() const;
  size_t InFlight(const Queue& lane) const;
  void StepAndObserve();
  util::Error SendAlone(const apiclient::RequestMeta& req, const apiclient::Target& result,
                        const apiclient::Target& failure, apiclient::ResponsePtr* response);

  apiclient::APIClient& client_;
  apiclient::InFlightLimit limit_;
  const size_t slots_;          // exchanges the transport runs at once
  const size_t started_limit_;  // guesses sent and not yet asked for
  Queue next_;
  Queue later_;
  size_t next_peak_ = 0;         // the most requests the next lane held since Forget
  bool next_forgotten_ = false;  // Forget came after the last Expect
};

// Whether two descriptions ask for the same request.
bool SameRequest(const apiclient::RequestMeta& a, const apiclient::RequestMeta& b);

}  // namespace apiclient

#endif  // QSR_APICLIENT_LOOK_AHEAD_H_
