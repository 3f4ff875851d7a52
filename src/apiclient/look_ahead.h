// The look-ahead: speculative requests for a loop that makes its requests
// one after another.
//
// Contract. A way of working announces the requests it will make (Expect
// for the next lane, ExpectLater for the later lane, each in the order it
// will make them) and then makes every request with DoReq as before. The
// look-ahead may send announced requests early (speculative requests, or
// guesses); DoReq still gives, decodes and logs exactly what a sequential
// run gives, decodes and logs for that request, at that moment. A guess
// counts only when the request asked for is equal to it (every field of
// RequestMeta) and its outcome stands; a guess that failed in passing (a
// transient failure: refused, or passing, in outcome.h) is sent again at
// its turn. So a wrong guess costs extra requests, never a different
// result. Besides:
// - the request the loop waits for goes first: when it was not sent yet it
//   starts at once (when the transport has no free exchange, the guess
//   sent last gives its place up), and once its guess failed in passing
//   nothing new starts before it is sent again, alone (the guesses in
//   flight end first, so the server sees it as a sequential run's);
// - a quiet spell: while the loop waits for a guess and no guess is
//   answered for four times the longest such wait that ended in an answer
//   (at least a tenth of the transport's silence limit, what ends an
//   exchange that gets no byte, and at most an eighth), every other guess in
//   flight is given up (sent alone at its turn, and the in-flight limit
//   halves) and nothing new starts until the awaited guess ended; it stays,
//   since the server was likely working on it already. A server that
//   answers only a request it has alone then answers it;
// - the awaited guess's time-out before any answer stands as its answer
//   only when it was the only request in flight, while the loop waited,
//   for three quarters of its flight or more (after a quiet spell, or as
//   nothing else was in flight):
//   the server had it alone as at a sequential run's turn, and sending it
//   again would only double a silent server's wait; otherwise it is sent
//   again alone, as any guess that failed in passing;
// - a request not announced goes alone when no guess is in flight, and
//   otherwise as the awaited request above;
// - at most 2N guesses of the next lane and 16N of the later lane are held
//   (N the exchanges the transport runs at once), never more than N in
//   flight, and none is started while the window does not admit it
//   (send_ahead_window.h: in-flight limit, lane caps and reserve, answer
//   budget, the pacer's hold);
// - asking for a request drops the announced requests before it in its own
//   lane; Forget drops the next lane's; ForgetAll drops both lanes and
//   cancels what is in flight (AnnouncementScope in client.h).
//
// Sending order: the follow-ups (the request an answer names, FollowUp),
// then the next lane, then the later lane, three FIFOs. What finished
// comes from the transport's list of finished exchanges, never from a walk
// of the entries in flight.
//
// One entry (a request announced and not yet asked for):
//
//   state      event                      becomes    the window
//   unsent     admitted (Refill)          in flight  Sent: in flight, held
//   unsent     asked for                  in flight  Sent (room made first)
//   in flight  ended, outcome stands      ended      On(outcome): held with
//              (or timed out, awaited                its bytes; a follow-up
//              and alone)                            named joins its FIFO
//   in flight  ended, failed in passing   failed     On(outcome): not held
//   in flight  cancelled for the awaited  failed     Left (in flight)
//   in flight  given up at a quiet spell  failed     Left (in flight), GaveUp
//   ended      asked for                  (gone)     Left; Await hands it over
//   failed     asked for                  (gone)     sent alone (APIClient)
//   any        dropped, Forget, ForgetAll (gone)     Left when held; a guess
//                                                    in flight is cancelled
//
// The narrative of why it is built so is in CONTRIBUTING.md ("The
// look-ahead").
#ifndef QSR_APICLIENT_LOOK_AHEAD_H_
#define QSR_APICLIENT_LOOK_AHEAD_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "apiclient/client.h"
#include "apiclient/send_ahead_window.h"
#include "util/error.h"

namespace apiclient {

class LookAhead : public APIClientImpl {
 public:
  // Over `client`, which it owns from then on; `client` sends ahead only
  // with a concurrent HTTP client (Parallel() above 1).
  explicit LookAhead(std::unique_ptr<APIClient> client);
  ~LookAhead() override;
  LookAhead(const LookAhead&) = delete;
  LookAhead& operator=(const LookAhead&) = delete;

  void Expect(const RequestMeta& req, FollowUp follow_up) override;
  void ExpectLater(const RequestMeta& req) override;
  void Forget() override;
  void ForgetAll() override;

  util::Error DoReq(const RequestMeta& req, const Target& result, const Target& failure,
                    ResponsePtr* response = nullptr) override;

 private:
  enum class State { kUnsent, kInFlight, kEnded, kFailed };
  // An announced request as kept until it is sent: its path, and the rest
  // of its description shared with the requests announced before it that
  // differ from it in the path alone (a listing names thousands of
  // guidance requests that differ only there), so a request waiting to be
  // sent costs about its path.
  class Announced {
   public:
    // The rests of recent announcements, from which an equal one is shared.
    using Rests = std::array<std::shared_ptr<const RequestMeta>, 4>;
    Announced(RequestMeta meta, Rests* recent);
    bool Is(const RequestMeta& req) const;
    RequestMeta Build() const;

   private:
    std::string path_;
    std::shared_ptr<const RequestMeta> rest_;  // Path empty
  };
  struct Entry {
    Entry(Announced a, FollowUp f) : request(std::move(a)), follow_up(std::move(f)) {}
    Announced request;
    FollowUp follow_up;
    State state = State::kUnsent;
    std::shared_ptr<StartedRequest> started;
    size_t bytes = 0;       // ended: the answer's, as the window counts it
    Clock::TimePoint sent;  // in flight: when it was sent
  };
  using Entries = std::list<Entry>;
  // One lane: its entries sent (and the follow-ups waiting in place) in the
  // lane's order, then those not sent yet, in the order announced, kept as
  // no more than what builds them (a listing announces thousands of
  // guidance requests): their descriptions, and for the next lane, which
  // alone has follow-ups, the follow-up of each beside it.
  struct Queue {
    explicit Queue(Lane l) : lane(l) {}
    const Lane lane;
    Entries started;
    std::deque<Announced> unsent;
    std::deque<FollowUp> unsent_follow_ups;  // empty, or one per unsent
    // Takes the first `n` unsent; gives the last of them as an entry.
    Entry TakeUnsent(size_t n);
  };
  struct Flying {
    Queue* queue;
    Entries::iterator at;
  };

  bool Bring(const RequestMeta& req, Queue** queue, Entries::iterator* at);
  void Send(Queue& queue, Entries::iterator at);
  void SendAwaited(Queue& queue, Entries::iterator at);
  void CancelNewest();
  void Cancel(Queue& queue, Entry& e);
  void CancelAllBut(const Entry& awaited);
  void Ended(Queue& queue, Entries::iterator at);
  bool AloneWhileAwaited(const Entry& e, const Outcome& outcome) const;
  Clock::TimePoint QuietSince() const;
  util::Duration QuietLeft() const;
  void WaitFor(Entries::iterator at);
  Clock::TimePoint Now() const;
  void Drop(Queue& queue, Entries::iterator at);
  void Clear(Queue& queue);
  bool SendFrom(Queue& queue);
  void Refill();
  void TakeEnded();
  void StepAndTake(util::Duration most = std::chrono::hours(1));
  util::Error SendAlone(const RequestMeta& req, const Target& result, const Target& failure,
                        ResponsePtr* response);

  const std::unique_ptr<APIClient> owned_;
  APIClient& client_;
  SendAheadWindow window_;
  Queue next_{Lane::kNext};
  Queue later_{Lane::kLater};
  // The follow-ups named and not sent, in next_.started, in the order named.
  std::deque<Entries::iterator> follow_ups_;
  std::unordered_map<ConcurrentTransport::Exchange, Flying> flying_;
  std::vector<ConcurrentTransport::Exchange> finished_;  // reused by TakeEnded
  Announced::Rests recent_rests_;                        // shared by Announced
  const Entry* awaited_ = nullptr;                       // the entry DoReq waits for
  Clock::TimePoint awaited_since_;                       // since when it waits
  // Since when the awaited entry is the only request in flight.
  std::optional<Clock::TimePoint> alone_since_;
  bool quiet_ = false;  // a quiet spell began while DoReq waits
  // The longest DoReq waited with no guess answered before one was.
  util::Duration longest_quiet_{};
};

}  // namespace apiclient

#endif  // QSR_APICLIENT_LOOK_AHEAD_H_
