// DoReq in three steps: Prepare builds and checks the request (request.cc)
// and encodes its body, Send sends it under the retry strategy, and
// JudgeResponse judges the status and decodes the body by its media type
// into the result or failure target. A request sent ahead (Start) is prepared and its first
// attempt sent at once; Await then runs the rest of the same steps.
#include "apiclient/client.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <functional>
#include <optional>

#include "apiclient/codecs.h"
#include "apiclient/look_ahead.h"
#include "apiclient/media_type.h"
#include "apiclient/request.h"
#include "log/logger.h"
#include "util/format.h"
#include "util/strings.h"

namespace apiclient {
namespace {

// Refused requests remembered at most (their method and URL).
constexpr size_t kRefusedKept = 4096;

// Decodes `body` by `media_type` into `target`.
util::Error decodeResp(const std::string& media_type, std::string_view body, const Target& target) {
  const auto& decoders = responseDecoders();
  auto it = decoders.find(media_type);
  if (it == decoders.end())
    return util::Errorf("Decoder not found for response content type %s", media_type);
  return it->second->Decode(body, target);
}

// The judgement of a response (see client.h); `warn` is told the decode
// error of a failure body, which does not change the outcome.
util::Error JudgeResponse(const std::string& description, const std::string& service,
                          const Response& resp, const Target& result, const Target& failure,
                          const std::function<void(const util::Error&)>& warn) {
  if (resp.StatusCode == 204) return {};
  std::string content_type = resp.HeaderValue("Content-Type");
  if (!result.present())
    return util::Errorf("%s: the result argument must be a pointer to an interface", description);

  util::Error status_err;
  const Target* target = &result;
  if (resp.StatusCode < 200 || resp.StatusCode > 299) {
    status_err = util::Errorf("%s: received unexpected response status code '%v' from %v",
                              description, resp.Status, service);
    target = &failure;
  }

  std::string media_type;
  if (util::Error err = ParseMediaType(content_type, &media_type)) {
    if (status_err) return status_err;
    return util::Wrapf(err, "%s: error parsing Content-Type header in response", description);
  }
  if (undecodedMediaTypes().contains(media_type) || resp.ContentLength == int64_t{0})
    return status_err;

  if (util::Error err = decodeResp(media_type, resp.Body, *target)) {
    if (status_err) {
      if (warn) warn(err);
      return status_err;
    }
    return util::Wrapf(err, "%v: error decoding data for response", description);
  }
  return status_err;
}

}  // namespace

Option WithRetryPolicy(std::shared_ptr<RetryStrategy> policy) {
  return [policy](APIClient& c) { c.RetryPolicy = policy; };
}

Option WithHTTPClient(std::shared_ptr<HTTPTransport> client) {
  return [client](APIClient& c) { c.HTTPClient = client; };
}

Option WithClock(std::shared_ptr<Clock> clock) {
  return [clock](APIClient& c) { c.Time = clock; };
}

Option WithPacing(std::shared_ptr<Pacer> pacer) {
  return [pacer](APIClient& c) { c.Pacing = pacer; };
}

Option WithRetryBudget(std::shared_ptr<RetryBudget> budget) {
  return [budget](APIClient& c) { c.Budget = budget; };
}

Option WithRunLimit(util::Duration limit) {
  return [limit](APIClient& c) { c.RunLimit = limit; };
}

const util::Error& RunLimitError() {
  static const util::Error kRunLimit = util::Error::New("the run limit ran out");
  return kRunLimit;
}

util::Error New(const std::string& service, const std::string& base_url,
                const std::vector<Option>& options, std::shared_ptr<APIClientImpl>* out) {
  URL base;
  if (util::Error err = ParseURL(base_url, &base)) {
    // The parse error quotes the text too, its user info hidden as here.
    return util::Wrapf(err, "Provided base URL %v is not valid", RedactUserInfo(base_url));
  }
  auto client = std::make_unique<APIClient>();
  client->Service = service;
  client->BaseURL = std::move(base);
  client->HTTPClient = DefaultHTTPClient();
  client->RetryPolicy = std::make_shared<NeverRetryPolicy>();
  client->Time = SystemClock();
  for (const Option& option : options) {
    if (option) option(*client);
  }
  // Counted from here, with the clock the options left.
  if (client->RunLimit > util::Duration::zero()) {
    Clock& clock = client->Time ? *client->Time : *SystemClock();
    client->RunDeadline = clock.Now() + client->RunLimit;
  }
  // Made once here, the look-ahead sees every request of the client: those
  // announced and those not (the token exchange, the lookups), which go
  // alone as long as no guess is in flight.
  if (client->Parallel() > 1) {
    *out = std::make_shared<LookAhead>(std::move(client));
  } else {
    *out = std::move(client);
  }
  return {};
}

// A request built and encoded, ready to be sent (again).
struct APIClient::Prepared {
  std::string description;
  std::string method;
  // The refusal memory's key, method and URL; only pacing keeps that
  // memory, so without it the key stays empty.
  std::string refusal_key;
  std::shared_ptr<HTTPRequest> http = std::make_shared<HTTPRequest>();
  std::shared_ptr<MemoryStream> encoded;     // the encoded body, when there is one
  std::shared_ptr<const Body> body_content;  // keeps a caller's stream alive
  ByteStream* body = nullptr;
};

class StartedRequest {
 public:
  ~StartedRequest() {
    if (transport != nullptr && exchange != 0) transport->Cancel(exchange);
  }

  util::Error prepare_error;
  APIClient::Prepared prepared;
  std::shared_ptr<HTTPTransport> held;  // keeps `transport` alive
  ConcurrentTransport* transport = nullptr;
  ConcurrentTransport::Exchange exchange = 0;  // 0 once taken (or never started)
  Clock::TimePoint sent{};                     // when the first attempt went
  bool told = false;                           // its outcome was told to the pace
};

util::Error APIClient::Prepare(const RequestMeta& req, Prepared* out) const {
  BuiltRequest built;
  if (util::Error err = buildRequest(BaseURL, req, &built)) return err;

  HTTPRequest& http = *out->http;
  http.Method = built.Method;
  http.URL = built.Target.WireString();
  // Only user info makes the shown form differ from the sent one; without
  // it the transport shows the URL itself.
  if (built.Target.HasUser) http.DisplayURL = built.Target.Redacted();
  http.Header = std::move(built.Header);
  out->method = http.Method;
  if (Pacing) out->refusal_key = http.Method + " " + http.URL;
  out->description = req.Description;

  // The body: encoded into memory (so a retry sends the same bytes), or
  // the caller's stream as it is.
  if (req.BodyContent) {
    if (!req.DisableEncoding) {
      std::string bytes;
      if (util::Error err = encodeReqBody(req, &bytes)) return err;
      out->encoded = std::make_shared<MemoryStream>(std::move(bytes));
      out->body = out->encoded.get();
    } else {
      out->body = req.BodyContent->stream();
      out->body_content = req.BodyContent;
      if (out->body == nullptr)
        return util::Errorf("%s: the body must be a byte stream when encoding is disabled",
                            req.Description);
    }
  }
  http.Body = out->body;
  http.ContentLength = out->body ? out->body->Remaining() : std::nullopt;
  if (!HTTPClient) return util::Error::New("no HTTP client configured");
  return {};
}

bool APIClient::WasRefused(const std::string& key) const { return refused_.contains(key); }

void APIClient::Observed(Clock::TimePoint sent, const Outcome& outcome,
                         const std::string* refusal_key) {
  if (!Pacing) return;
  const Clock::TimePoint now = TimeSource().Now();
  const bool refused = outcome.rules().lowers_pace;
  bool again = false;
  if (refusal_key != nullptr) {
    again = refused_.erase(*refusal_key) > 0;
    // Bounded: a run that forgets some refusals only judges fewer.
    if (refused_.size() >= kRefusedKept) refused_.clear();
    if (refused) refused_.insert(*refusal_key);
  }
  Pacing->Answered(sent, now, refused, again);
  // Only as long as the strategy would wait for it itself: with no retries
  // nothing is held.
  const util::Duration longest =
      RetryPolicy ? RetryPolicy->LongestRetryAfter() : util::Duration::zero();
  if (outcome.retry_after && longest > util::Duration::zero()) {
    Pacing->HoldUntil(now + std::min(*outcome.retry_after, longest));
  }
}

Clock& APIClient::TimeSource() const { return Time ? *Time : *SystemClock(); }

bool APIClient::RunLimitReached() const {
  return RunDeadline && TimeSource().Now() >= *RunDeadline;
}

std::optional<util::Duration> APIClient::TimeLeft() const {
  if (!RunDeadline) return std::nullopt;
  return std::max(util::Duration::zero(), *RunDeadline - TimeSource().Now());
}

util::Error APIClient::RunLimitFailure(const Prepared& p) const {
  return util::Error::WithCause(
      util::Sprintf("%s: the run limit of %v ran out", p.description, RunLimit),
      apiclient::RunLimitError());
}

// Books an attempt that would go at `earliest` with the pacer; a request the
// server's Retry-After holds back for more than a second says so, once per
// hold.
Clock::TimePoint APIClient::Reserve(Clock::TimePoint earliest) {
  const util::Duration held = Pacing->HeldAt(earliest);
  if (held > std::chrono::seconds(1) && Pacing->TellHold()) {
    logging::Infof("Holding requests to %v service for %v, as the server asked (Retry-After)",
                   Service, std::chrono::round<std::chrono::seconds>(held));
  }
  return Pacing->Reserve(earliest);
}

// The moment an attempt made now goes: now, or with a pacer the moment it
// books, waited for here (never past the run limit).
Clock::TimePoint APIClient::Book() {
  const Clock::TimePoint now = TimeSource().Now();
  if (!Pacing) return now;
  const Clock::TimePoint at = Reserve(now);
  Wait((RunDeadline ? std::min(at, *RunDeadline) : at) - now);
  return at;
}

// Makes one attempt: takes the first one sent ahead (`ahead`, when it is
// still there) or books and sends it now. Gives when it went; false when
// the run limit ended it (then `transport` is the run limit's error).
bool APIClient::Attempt(Prepared& p, int attempt, StartedRequest* ahead,
                        std::optional<Clock::TimePoint> booked, ResponsePtr* resp,
                        util::Error* transport, Clock::TimePoint* sent, bool* told) {
  resp->reset();
  *told = false;
  if (ahead != nullptr && ahead->exchange != 0) {
    ConcurrentTransport::Exchange first = ahead->exchange;
    ahead->exchange = 0;
    *transport = ahead->transport->Take(first, resp);
    *sent = ahead->sent;
    *told = ahead->told;
  } else {
    if (RunLimitReached()) {
      *transport = RunLimitFailure(p);
      return false;
    }
    *sent = booked ? *booked : Book();
    if (RunLimitReached()) {
      *transport = RunLimitFailure(p);
      return false;
    }
    p.http->ContentLength = p.body ? p.body->Remaining() : std::nullopt;
    p.http->TimeLeft = TimeLeft();
    p.http->Attempt = attempt == 0 ? std::string() : util::Sprintf("retry %d", attempt);
    *transport = HTTPClient->Do(*p.http, resp);
  }
  if (*transport && IsTimeOut(*transport) && RunLimitReached()) {
    *transport = RunLimitFailure(p);
    return false;
  }
  return true;
}

// Asks the strategy first whether a refusal goes again without spending a
// retry (then `*uncounted` grows), otherwise judges the attempt as the
// request's retry number `attempt` less those. Gives whether to send again;
// `*delay` becomes the wait.
bool APIClient::SendAgain(const Prepared& p, const Outcome& outcome, int attempt, int* uncounted,
                          util::Duration* delay, const HTTPResponse* response,
                          const util::Error& transport) {
  if (std::optional<util::Duration> wait = RetryPolicy->ResendUncounted(outcome, *uncounted)) {
    ++*uncounted;
    *delay = *wait;
    return true;
  }
  auto [again, next] =
      RetryPolicy->RetryRequest(p.method, delay, attempt - *uncounted, response, transport);
  *delay = next;
  return again;
}

// Sends under the retry strategy; the first attempt may have been sent
// already (`ahead`). Gives the last attempt's response and transport error,
// and whether a retry was refused by the budget; an error of its own only
// when a retry cannot rewind the body. The run limit ends it before an
// attempt or a wait, or cuts the attempt in flight: the transport error is
// then the run limit's.
util::Error APIClient::Send(Prepared& p, StartedRequest* ahead, ResponsePtr* resp,
                            util::Error* transport, bool* budget_spent) {
  util::Duration delay = util::Duration::zero();
  const bool judged = RetryPolicy && RetryPolicy->RetriesMethod(p.method);
  // Counted when the loop reaches the request, sent ahead or not, so the
  // budget is the same in a parallel run as in a sequential one.
  if (Budget) Budget->CountRequest();
  // Sent again at its turn after its send ahead was refused: a retry for
  // the budget, as the sequential run's retry after that refusal is.
  const bool resent = (ahead == nullptr || ahead->exchange == 0) && WasRefused(p.refusal_key);
  if (Budget && resent) Budget->CountRetry();
  std::optional<Clock::TimePoint> booked;  // a retry's moment, booked before its wait
  int uncounted = 0;                       // retries that spent none (ResendUncounted)
  for (int attempt = 0;; ++attempt) {
    Clock::TimePoint sent;
    bool told = false;
    if (!Attempt(p, attempt, attempt == 0 ? ahead : nullptr, booked, resp, transport, &sent,
                 &told)) {
      return {};
    }
    const Outcome outcome = ClassifyOutcome(resp->get(), *transport, std::time(nullptr));
    if (!told) Observed(sent, outcome, &p.refusal_key);
    if (Budget && (attempt > 0 || resent) && outcome.kind() == OutcomeKind::kAnswer) {
      Budget->GiveBack();
    }
    if (!judged) return {};
    if (!SendAgain(p, outcome, attempt, &uncounted, &delay, resp->get(), *transport)) return {};
    if (Budget && !Budget->TakeRetry()) {
      *budget_spent = true;
      return {};
    }
    // The retry goes after the strategy's delay, or later when the pacer
    // books it later; the line shows the wait taken.
    const Clock::TimePoint now = TimeSource().Now();
    util::Duration wait = delay;
    if (Pacing) {
      // Whole milliseconds, as the strategy gives them.
      wait = std::chrono::ceil<std::chrono::milliseconds>(Reserve(now + delay) - now);
    }
    // A retry that could only go after the run limit is not waited for.
    if (RunDeadline && now + wait >= *RunDeadline) {
      *transport = RunLimitFailure(p);
      return {};
    }
    booked = now + wait;
    logging::Infof("Request to %v service failed", Service);
    logging::Infof("Retrying request in %v", wait);
    Wait(wait);
    if (p.body != nullptr) {
      if (!p.body->Seekable())
        return util::Error::New(
            "Request body must be seekable in order for request to be retryable");
      if (util::Error err = p.body->SeekStart()) return err;
    }
  }
}

// Lets `delay` pass; with a concurrent HTTP client the other exchanges
// progress meanwhile, stepped through the clock, and their answers wait in
// the transport for the caller to ask for them in its own order. A
// back-off of the program's strategy never finds a guess in flight (the
// look-ahead sends a request that failed in passing again only alone), but
// a pacer's wait for a request started at its turn, or a strategy that
// retries other answers, does.
void APIClient::Wait(util::Duration delay) {
  if (delay <= util::Duration::zero()) return;
  ConcurrentTransport* concurrent = Concurrent();
  if (concurrent == nullptr) {
    TimeSource().Sleep(delay, nullptr);
    return;
  }
  TimeSource().Sleep(delay, [concurrent](util::Duration left) { concurrent->Step(left); });
}

util::Error APIClient::Finish(Prepared& p, StartedRequest* ahead, const Target& result,
                              const Target& failure, ResponsePtr* response) {
  ResponsePtr resp;
  util::Error transport;
  bool budget_spent = false;
  if (util::Error err = Send(p, ahead, &resp, &transport, &budget_spent)) return err;
  if (response) *response = resp;
  util::Error err = transport;
  if (!err && !resp) err = util::Errorf("%s: no response received", p.description);
  if (!err) {
    err = JudgeResponse(p.description, Service, *resp, result, failure,
                        [](const util::Error& e) { logging::Warn(e.message()); });
  }
  if (err && budget_spent) {
    err = util::Error::WithCause(
        util::Sprintf("%s; not sent again: the retry budget ran out (%d retries for %d requests)",
                      err.message(), Budget->retries(), Budget->requests()),
        err);
  }
  return err;
}

util::Error APIClient::DoReq(const RequestMeta& req, const Target& result, const Target& failure,
                             ResponsePtr* response) {
  if (response) response->reset();
  Prepared prepared;
  if (util::Error err = Prepare(req, &prepared)) return err;
  return Finish(prepared, nullptr, result, failure, response);
}

ConcurrentTransport* APIClient::Concurrent() const {
  return dynamic_cast<ConcurrentTransport*>(HTTPClient.get());
}

int APIClient::Parallel() const {
  ConcurrentTransport* concurrent = Concurrent();
  return concurrent != nullptr ? concurrent->Parallel() : 1;
}

std::shared_ptr<StartedRequest> APIClient::Start(const RequestMeta& req) {
  auto started = std::make_shared<StartedRequest>();
  started->prepare_error = Prepare(req, &started->prepared);
  ConcurrentTransport* concurrent = Concurrent();
  if (!started->prepare_error && concurrent != nullptr) {
    started->held = HTTPClient;
    started->transport = concurrent;
    started->sent = Book();
    // What is left once the pacer let it go, as an attempt made at its
    // turn is given.
    started->prepared.http->TimeLeft = TimeLeft();
    started->prepared.http->Attempt = "ahead";
    started->exchange = concurrent->Start(started->prepared.http);
  }
  return started;
}

util::Duration APIClient::StartDelay() const {
  return Pacing ? Pacing->Delay(TimeSource().Now()) : util::Duration::zero();
}

ConcurrentTransport::Exchange APIClient::ExchangeOf(const StartedRequest& started) const {
  return started.exchange;
}

const Response* APIClient::Peek(const StartedRequest& started) const {
  if (started.exchange == 0) return nullptr;
  return started.transport->Peek(started.exchange);
}

Outcome APIClient::Judge(const StartedRequest& started) const {
  if (started.exchange == 0) return {};
  // Now as the wall clock has it, for a Retry-After given as a date.
  return ClassifyOutcome(started.transport->Peek(started.exchange),
                         started.transport->PeekError(started.exchange), std::time(nullptr));
}

void APIClient::ObservedAhead(StartedRequest& started, const Outcome& outcome) {
  if (started.exchange == 0 || started.told) return;
  started.told = true;
  Observed(started.sent, outcome, &started.prepared.refusal_key);
}

bool APIClient::Ready(StartedRequest& started) {
  if (started.exchange == 0) return true;
  if (!started.transport->Finished(started.exchange)) return false;
  ObservedAhead(started, Judge(started));
  return true;
}

void APIClient::Step(util::Duration max_wait) {
  if (ConcurrentTransport* concurrent = Concurrent()) concurrent->Step(max_wait);
}

util::Duration APIClient::SilenceLimit() const {
  ConcurrentTransport* concurrent = Concurrent();
  return concurrent != nullptr ? concurrent->SilenceLimit() : util::Duration::zero();
}

void APIClient::TakeFinished(std::vector<ConcurrentTransport::Exchange>* finished) {
  if (ConcurrentTransport* concurrent = Concurrent()) concurrent->TakeFinished(finished);
}

util::Error APIClient::Await(StartedRequest& started, const Target& result, const Target& failure,
                             ResponsePtr* response) {
  if (response) response->reset();
  if (started.prepare_error) return started.prepare_error;
  return Finish(started.prepared, &started, result, failure, response);
}

void APIClient::Claim(const StartedRequest& started) {
  if (started.exchange != 0) started.transport->Claim(started.exchange);
}

bool APIClient::AheadBudgetFull() const {
  ConcurrentTransport* concurrent = Concurrent();
  return concurrent != nullptr && concurrent->BudgetFull();
}

int64_t APIClient::AheadBudgetBytes() const {
  ConcurrentTransport* concurrent = Concurrent();
  return concurrent != nullptr ? concurrent->BudgetBytes() : 0;
}

bool APIClient::RefusalsFollowRate() const { return !Pacing || !Pacing->SentAgainServed(); }

util::Error PreviewResult(const Response& response, const Target& result) {
  return JudgeResponse("", "", response, result, Target(), nullptr);
}

}  // namespace apiclient
