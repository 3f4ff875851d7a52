// Sending the next requests of a sequential loop before it asks for them.
//
// The LookAhead is itself a client: New puts one over the
// APIClient whenever that client's HTTP client is concurrent, so every
// request of the run goes through it, and the program holds one client
// without knowing which kind it is. A way of working that knows which
// requests it will make next announces them (the hints of APIClientImpl:
// Expect, in the order it will make them) and then makes its requests
// with DoReq as before, one after another; a sequential client ignores the
// announcements. The LookAhead keeps up to N of the announced requests in
// flight (N the client's Parallel()), and hands each answer over when the
// loop asks for exactly that request (the same RequestMeta, every field
// equal): judged, decoded and logged at that moment, through the client's
// Await, so the loop sees and logs what a sequential run sees and logs, in
// the same order. An answer may name the request that follows it (a
// component search names the component version to fetch); a FollowUp
// tells that request early, and it is sent as soon as the answer is in,
// ahead of later announced ones.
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
// waits behind guesses it asks for later. ForgetAll ends a part of the run
// (AnnouncementScope in client.h): both lanes are dropped and what is in
// flight is cancelled, so the guesses of one part are never taken by
// another, and the requests that follow go alone as at the start.
//
// Every answer to a request sent ahead is a guess, never a verdict: it
// counts only when it is what the request sent alone at its turn gets. A
// guess that failed in passing (429, 502, 503 or 504; no connection; the
// connection lost before any answer; a time limit; the memory budget
// below) is dropped without a trace, and the request is sent again when
// the loop reaches it, as a sequential run sends it: once the guesses
// still in flight have ended, alone, under the retry strategy from its
// first attempt and with its time limits starting then. A request the loop
// makes that was not announced (the token exchange, the project and
// version lookups, the first listing page) is sent the same way when no
// guess is in flight, and otherwise as a guess at its turn (sent again
// alone if it fails in passing), so that it does not wait for guesses the
// loop asks for later. Announced requests before one the loop asks for in
// its lane are dropped, as are all still held at ForgetAll or when the
// LookAhead goes (what is in flight is cancelled). So a wrong guess costs
// extra requests, never a different result.
//
// Back-off waits: the retries of the program's strategy are for the same
// failures that make a guess fail in passing, so a request that is sent
// again goes alone, after the guesses in flight have ended, and its waits
// hold nothing up. A wait can still come while guesses are in flight (the
// pacer holding back a request at its turn, or a strategy that retries
// other answers); the client then drives the exchanges in flight through
// its clock while it waits (APIClient::Wait), and their answers are held
// until the loop asks for them, in its order.
//
// How many guesses are in flight follows the server (in_flight_limit.h):
// halved when it answers 429 or 503, refuses a connection or lets a guess
// time out, raised by one with each answer, never above N; what it learnt
// stays for the rest of the run. Nothing is ever started beyond the N
// exchanges the transport runs at once, so no request waits in a queue of
// the transport with its time limits running.
//
// Memory: at most 2N requests of the next lane and 16N of the later lane
// are sent and not yet asked for (the later lane's are guidance answers
// of a few hundred bytes, which must keep the connections busy while the
// loop reads the listing's pages), and their answers, held or in flight,
// share the transport's budget of answers sent ahead; nothing more is sent
// ahead while it is full. The answer the loop waits for is outside the
// budget. Each lane counts what it holds and sends, and the entries in
// flight are listed apart, so a step costs the same however many answers
// are held.
#ifndef QSR_APICLIENT_LOOK_AHEAD_H_
#define QSR_APICLIENT_LOOK_AHEAD_H_

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <utility>

#include "apiclient/client.h"
#include "apiclient/in_flight_limit.h"
#include "util/error.h"

namespace apiclient {

class LookAhead : public APIClientImpl {
 public:
  // Over `client`, which it owns from then on; `client` sends ahead only
  // with a concurrent HTTP client (Parallel() above 1).
  explicit LookAhead(std::shared_ptr<APIClient> client);
  ~LookAhead() override;
  LookAhead(const LookAhead&) = delete;
  LookAhead& operator=(const LookAhead&) = delete;

  // Announces the next request after those announced before in the next
  // lane.
  void Expect(const RequestMeta& req, FollowUp follow_up) override;
  // Announces a request of the later lane, after those announced before in
  // it.
  void ExpectLater(const RequestMeta& req) override;
  // Drops every request of the next lane not yet asked for; the later lane
  // stays.
  void Forget() override;
  // Drops every request of both lanes not yet asked for, cancelling those
  // in flight: the next request goes alone, as the first of a run does.
  void ForgetAll() override;

  util::Error DoReq(const RequestMeta& req, const Target& result, const Target& failure,
                    ResponsePtr* response = nullptr) override;

 private:
  enum class State {
    kAnnounced,  // not sent yet
    kInFlight,   // sent, its guess not judged yet
    kEnded,      // its answer stands, held until the loop asks for it
    kFailed,     // its guess failed in passing: sent again at its turn
  };
  struct Watched;
  struct Entry {
    Entry(RequestMeta m, FollowUp f) : meta(std::move(m)), follow_up(std::move(f)) {}
    RequestMeta meta;
    FollowUp follow_up;
    // Orders entries of one lane, so a follow-up can tell whether it comes
    // before the lane's first unsent entry.
    uint64_t order = 0;
    State state = State::kAnnounced;
    std::shared_ptr<StartedRequest> started;
    std::list<Watched>::iterator watched;  // its place among those in flight
  };
  using Queue = std::list<Entry>;
  // A lane with what Refill needs counted, so no step walks the answers it
  // holds: thousands of guidance answers may wait for the end of a listing.
  struct Lane {
    Lane() : unsent(entries.end()) {}
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;
    Queue entries;
    Queue::iterator unsent;  // the first entry not sent yet, or end()
    size_t in_flight = 0;
    size_t held = 0;  // sent, not failed, not yet asked for
    uint64_t last_order = uint64_t{1} << 62;
  };
  struct Watched {
    Lane* lane;
    Queue::iterator at;
  };

  bool Find(const RequestMeta& req, Lane** lane, Queue::iterator* at);
  void Announce(Lane& lane, Entry e);
  Queue::iterator InsertFront(Lane& lane, Entry e);
  void InsertFollowUp(Lane& lane, Queue::iterator after, RequestMeta meta);
  void Send(Lane& lane, Queue::iterator at);
  void PassUnsent(Lane& lane);
  void EndFlight(Lane& lane, Entry& e, State to);
  void Drop(Lane& lane, Queue::iterator at);
  void DropBefore(Lane& lane, Queue::iterator at);
  void Clear(Lane& lane);
  void Observe();
  void Refill();
  bool MayStart() const;
  size_t InFlight() const { return next_.in_flight + later_.in_flight; }
  void StepAndObserve();
  util::Error SendAlone(const RequestMeta& req, const Target& result, const Target& failure,
                        ResponsePtr* response);

  const std::shared_ptr<APIClient> owned_;
  APIClient& client_;
  InFlightLimit limit_;
  const size_t slots_;             // exchanges the transport runs at once
  const size_t next_held_limit_;   // next-lane guesses sent and not yet asked for
  const size_t later_held_limit_;  // the same for the later lane
  Lane next_;
  Lane later_;
  std::list<Watched> watched_;   // the entries in flight, in the order they were sent
  size_t next_peak_ = 0;         // the most requests the next lane held since Forget
  bool next_forgotten_ = false;  // Forget came after the last Expect
};

}  // namespace apiclient

#endif  // QSR_APICLIENT_LOOK_AHEAD_H_
