// The REST client: one APIClient per remote service, each call described by
// a RequestMeta and sent with DoReq, which builds the URL against the base
// URL, encodes the body by its media type, sends under the retry strategy,
// judges the status and decodes the body by the response's media type into
// the result target (2xx) or the failure target (any other status; such a
// status always gives an error).
//
// Callers hold a client as APIClientImpl so that another implementation can
// stand in for it. New gives an APIClient, or, when its HTTP client runs
// several exchanges at once, a LookAhead over one (look_ahead.h): every
// request of the client then goes through the look-ahead, and a caller
// never needs to know which of the two it holds.
#ifndef QSR_APICLIENT_CLIENT_H_
#define QSR_APICLIENT_CLIENT_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "apiclient/body.h"
#include "apiclient/clock.h"
#include "apiclient/outcome.h"
#include "apiclient/pacer.h"
#include "apiclient/retry.h"
#include "apiclient/target.h"
#include "apiclient/transport.h"
#include "apiclient/url.h"
#include "util/error.h"

namespace apiclient {

// A query parameter value: text adds one pair, a list of text one pair per
// element; any other kind adds nothing.
using QueryValue = std::variant<std::string, std::vector<std::string>, int64_t, bool>;

struct RequestMeta {
  std::string Description;  // heads the errors DoReq composes
  std::string Method;       // empty means GET
  std::string Path;         // relative to the base URL, or an absolute URL
  std::map<std::string, std::string> Headers;
  std::string MediaType;                        // Content-Type; selects the body encoder
  std::vector<std::string> AcceptContentTypes;  // one Accept line each
  std::map<std::string, QueryValue> QueryParams;
  std::shared_ptr<const Body> BodyContent;  // none when null (see body.h)
  bool DisableEncoding = false;

  // Whether two descriptions ask for the same request: every field equal,
  // so a field added later takes part without being listed anywhere. The
  // body compares as the shared_ptr does, by the object it points to, not
  // by its bytes: two requests ask for the same only when they carry the
  // very same body (a stream is read once, and a body's bytes are known
  // only once it is encoded).
  bool operator==(const RequestMeta&) const = default;
};

// The response DoReq hands back: the HTTP layer's own (see transport.h).
using Response = HTTPResponse;
using ResponsePtr = HTTPResponsePtr;

// The request an answer says comes next, or none.
using FollowUp = std::function<std::optional<RequestMeta>(const Response& answer)>;

class APIClientImpl {
 public:
  virtual ~APIClientImpl() = default;
  // Sends the request. When a response arrived it is stored in *response
  // (if given), also together with an error.
  virtual util::Error DoReq(const RequestMeta& req, const Target& result, const Target& failure,
                            ResponsePtr* response = nullptr) = 0;

  // Announcements: a caller that knows which requests it makes next says
  // so, in the order it will make them, and then makes them with DoReq as
  // before. A client that sends requests ahead (look_ahead.h) may send them
  // early; a client that sends nothing ahead ignores them. They never
  // change what DoReq gives or logs, only when a request goes.
  //
  // Expect announces the next request of the next lane; `follow_up`, when
  // set, names the request an answer to it leads to. ExpectLater announces
  // a request of the later lane, made after those of the next lane.
  // Forget drops the next lane's requests not yet asked for (the later
  // lane stays); ForgetAll drops every announced request not asked for, of
  // both lanes: the part of the run that announced them is over, and its
  // guesses must not linger into the next one.
  virtual void Expect(const RequestMeta& /*req*/, FollowUp /*follow_up*/) {}
  virtual void ExpectLater(const RequestMeta& /*req*/) {}
  virtual void Forget() {}
  virtual void ForgetAll() {}
};

// Drops, when it goes, every request announced to the client and not asked
// for (ForgetAll): one per part of a run that announces requests, so that
// an early return leaves no guess behind either.
class AnnouncementScope {
 public:
  explicit AnnouncementScope(APIClientImpl& client) : client_(client) {}
  ~AnnouncementScope() { client_.ForgetAll(); }
  AnnouncementScope(const AnnouncementScope&) = delete;
  AnnouncementScope& operator=(const AnnouncementScope&) = delete;

 private:
  APIClientImpl& client_;
};

// DoReq bound to one client (what the getDoReq slot hands out).
using DoReqFn =
    std::function<util::Error(const RequestMeta&, const Target&, const Target&, ResponsePtr*)>;

class StartedRequest;

// The client of one remote service. Nothing in it changes per request.
class APIClient : public APIClientImpl {
 public:
  std::string Service;  // shown in the retry lines and the status error
  URL BaseURL;
  std::shared_ptr<RetryStrategy> RetryPolicy;  // null behaves as NeverRetryPolicy
  std::shared_ptr<HTTPTransport> HTTPClient;
  // Time for back-off waits and pacing; null behaves as SystemClock().
  std::shared_ptr<Clock> Time;
  // When set, every attempt is booked with it and every answer told to it
  // (see pacer.h); null: every request goes the moment it is made.
  std::shared_ptr<Pacer> Pacing;
  // When set, a retry the strategy asks for is made only while the budget
  // allows it; the answer or failure at hand otherwise stands, and its
  // error (whose cause it keeps) ends "; not sent again: the retry budget
  // ran out (R retries for N requests)". A retry that came to an answer
  // gives its place back (retry.h). Null: the strategy alone decides.
  std::shared_ptr<RetryBudget> Budget;
  // The longest the whole run may take, counted from New; zero: no limit.
  // New sets RunDeadline from it. Once the deadline has passed no attempt
  // starts and no back-off or pacing wait is waited: the request ends as a
  // failed one, with no response and the error "<Description>: the run
  // limit of 15m0s ran out" (caused by RunLimitError()). An attempt is
  // given only the time left (HTTPRequest::TimeLeft), so a transfer in
  // flight ends at the deadline too, with that same error. The requests
  // sent ahead end with it as well (look_ahead.h).
  util::Duration RunLimit = util::Duration::zero();
  std::optional<Clock::TimePoint> RunDeadline;

  util::Error DoReq(const RequestMeta& req, const Target& result, const Target& failure,
                    ResponsePtr* response = nullptr) override;

  // Tells the run's pace what an attempt booked at `sent` came to, known
  // now. Each attempt is told once: Send tells the attempts it makes and
  // takes, the look-ahead the requests it sent ahead as it judges them.
  // A refusal's Retry-After (up to the strategy's LongestRetryAfter) holds
  // every request of the run until then (Pacer::HoldUntil). Given the
  // request's key ("METHOD URL"), the pacer is also told whether it had
  // been refused before (its retry, or its send at its turn after a refused
  // send ahead): what tells a server that refuses at any rate from a rate
  // limit.
  void Observed(Clock::TimePoint sent, const Outcome& outcome,
                const std::string* refusal_key = nullptr);
  // Whether the run limit has run out, and the time left before it (none
  // without a limit).
  bool RunLimitReached() const;
  std::optional<util::Duration> TimeLeft() const;

  // Sending ahead, for callers that know which requests they will make
  // next (the look-ahead, look_ahead.h). Only a concurrent HTTP client
  // sends ahead; Parallel() is then above 1.
  //
  // Start sends the request's first attempt now (nothing when the request
  // cannot be built: Await then gives that error). Await gives exactly what
  // DoReq would have given for the request, and logs what DoReq would have
  // logged, at the time it is called: it waits for the first attempt, then
  // retries and judges as DoReq does. Dropping the started request cancels
  // it. Step drives every exchange in flight until one more ends or
  // `max_wait` passes; TakeFinished then names the first attempts that
  // ended (by ExchangeOf), each once. Peek gives a finished attempt's
  // response (null when it failed), Judge its outcome, without any effect.
  //
  // With a pacer, Start waits (driving the exchanges in flight) until the
  // pacer lets the request go; StartDelay says how long that would be now,
  // zero when a request may start at once, so a caller that sends ahead
  // can hold back instead. ObservedAhead tells the pace what a first
  // attempt came to (Observed, at most once per attempt: Await does not
  // tell it again); Ready does the same once the attempt has ended, for a
  // caller that watches one request.
  int Parallel() const;
  util::Duration StartDelay() const;
  // One owner holds it, but StartedRequest is complete in client.cc alone:
  // a shared pointer carries the deleter made there to every other file.
  std::shared_ptr<StartedRequest> Start(const RequestMeta& req);
  // 0 when the request was not sent (it could not be built).
  ConcurrentTransport::Exchange ExchangeOf(const StartedRequest& started) const;
  void Step(util::Duration max_wait);
  void TakeFinished(std::vector<ConcurrentTransport::Exchange>* finished);
  // How long an exchange may go without a byte of its answer before its
  // time limit ends it (a concurrent HTTP client only; zero otherwise).
  util::Duration SilenceLimit() const;
  const Response* Peek(const StartedRequest& started) const;
  // The outcome of a finished first attempt; an answer for one not sent
  // (Await gives why).
  Outcome Judge(const StartedRequest& started) const;
  void ObservedAhead(StartedRequest& started, const Outcome& outcome);
  bool Ready(StartedRequest& started);
  util::Error Await(StartedRequest& started, const Target& result, const Target& failure,
                    ResponsePtr* response = nullptr);
  // The caller now waits for the started request: its answer no longer
  // counts against the budget of answers sent ahead.
  void Claim(const StartedRequest& started);
  // Whether answers sent ahead fill their budget (nothing more should be
  // started until one is consumed), and the bytes it holds (0 without a
  // concurrent HTTP client).
  bool AheadBudgetFull() const;
  int64_t AheadBudgetBytes() const;
  // Whether the server's refusals follow the rate: false once the pacer
  // sees it refuse first sends at any rate and serve them sent again
  // (Pacer::SentAgainServed); true without a pacer.
  bool RefusalsFollowRate() const;

 private:
  friend class StartedRequest;
  struct Prepared;
  util::Error Prepare(const RequestMeta& req, Prepared* out) const;
  util::Error Send(Prepared& p, StartedRequest* ahead, ResponsePtr* resp, util::Error* transport,
                   bool* budget_spent);
  // The strategy's verdict on an attempt: whether to send it again, and
  // after how long (`*delay`).
  bool SendAgain(const Prepared& p, const Outcome& outcome, int attempt, int* uncounted,
                 util::Duration* delay, const HTTPResponse* response, const util::Error& transport);
  Clock::TimePoint Book();
  Clock::TimePoint Reserve(Clock::TimePoint earliest);
  util::Error RunLimitFailure(const Prepared& p) const;
  // The requests (method and URL) whose last attempt was refused.
  std::unordered_set<std::string> refused_;
  bool WasRefused(const std::string& key) const;
  bool Attempt(Prepared& p, int attempt, StartedRequest* ahead,
               std::optional<Clock::TimePoint> booked, ResponsePtr* resp, util::Error* transport,
               Clock::TimePoint* sent, bool* told);
  void Wait(util::Duration delay);
  util::Error Finish(Prepared& p, StartedRequest* ahead, const Target& result,
                     const Target& failure, ResponsePtr* response);
  ConcurrentTransport* Concurrent() const;
  Clock& TimeSource() const;
};

// Decodes a success answer into `result` the way DoReq does, without
// logging anything; an error for any other answer. For callers that look at
// an answer early (to start the request that follows from it).
util::Error PreviewResult(const Response& response, const Target& result);

using Option = std::function<void(APIClient&)>;

// Options that replace the strategy, the HTTP layer or the clock, or add a
// pacer, a retry budget or a run limit.
Option WithRetryPolicy(std::shared_ptr<RetryStrategy> policy);
Option WithHTTPClient(std::shared_ptr<HTTPTransport> client);
Option WithClock(std::shared_ptr<Clock> clock);
Option WithPacing(std::shared_ptr<Pacer> pacer);
Option WithRetryBudget(std::shared_ptr<RetryBudget> budget);
// A limit on the whole run (APIClient::RunLimit); zero or less: none.
Option WithRunLimit(util::Duration limit);

// The cause of the error of a request the run limit ended.
const util::Error& RunLimitError();

// Makes a client for `service` at `base_url` (a URL reference; nearly any
// text parses): an APIClient with the options applied, wrapped in a
// LookAhead when its HTTP client is concurrent (Parallel() above 1). On
// failure: "Provided base URL %v is not valid" wrapping the parser's
// error, and no client.
util::Error New(const std::string& service, const std::string& base_url,
                const std::vector<Option>& options, std::shared_ptr<APIClientImpl>* out);

}  // namespace apiclient

#endif  // QSR_APICLIENT_CLIENT_H_
