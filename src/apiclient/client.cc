// DoReq in three steps: Prepare builds and checks the request (request.cc)
// and encodes its body, Send sends it under the retry strategy, and
// judgeResponse judges the status and decodes the body by its media type
// into the result or failure target. A request sent ahead (Start) is prepared and its first
// attempt sent at once; Await then runs the rest of the same steps.
#include "apiclient/client.h"

#include <cctype>
#include <chrono>
#include <functional>
#include <thread>

#include "apiclient/codecs.h"
#include "apiclient/media_type.h"
#include "apiclient/request.h"
#include "log/logger.h"
#include "util/format.h"
#include "util/strings.h"

namespace apiclient {
namespace {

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
util::Error judgeResponse(const std::string& description, const std::string& service,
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
  if (undecodedMediaTypes().count(media_type) > 0 || resp.ContentLength == int64_t{0})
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

util::Error New(const std::string& service, const std::string& base_url,
                const std::vector<Option>& options, std::shared_ptr<APIClientImpl>* out) {
  URL base;
  if (util::Error err = ParseURL(base_url, &base)) {
    // The parse error quotes the text too, its user info hidden as here.
    return util::Wrapf(err, "Provided base URL %v is not valid", RedactUserInfo(base_url));
  }
  auto client = std::make_shared<APIClient>();
  client->Service = service;
  client->BaseURL = std::move(base);
  client->HTTPClient = DefaultHTTPClient();
  client->RetryPolicy = std::make_shared<NeverRetryPolicy>();
  for (const Option& option : options) {
    if (option) option(*client);
  }
  *out = std::move(client);
  return {};
}

// A request built and encoded, ready to be sent (again).
struct APIClient::Prepared {
  std::string method;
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

  RequestMeta meta;
  util::Error prepare_error;
  APIClient::Prepared prepared;
  std::shared_ptr<HTTPTransport> held;  // keeps `transport` alive
  ConcurrentTransport* transport = nullptr;
  ConcurrentTransport::Exchange exchange = 0;  // 0 once taken (or never started)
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

// Sends under the retry strategy; the first attempt may have been sent
// already (`first` on `started_on`). Gives the last attempt's response and
// transport error; an error of its own only when a retry cannot rewind the
// body.
util::Error APIClient::Send(Prepared& p, ConcurrentTransport* started_on,
                            ConcurrentTransport::Exchange first, ResponsePtr* resp,
                            util::Error* transport) {
  util::Duration delay = util::Duration::zero();
  const bool judged = RetryPolicy && RetryPolicy->RetriesMethod(p.method);
  for (int attempt = 0;; ++attempt) {
    resp->reset();
    if (attempt == 0 && started_on != nullptr && first != 0) {
      *transport = started_on->Take(first, resp);
    } else {
      p.http->ContentLength = p.body ? p.body->Remaining() : std::nullopt;
      *transport = HTTPClient->Do(*p.http, resp);
    }
    if (!judged) return {};
    auto [again, next] = RetryPolicy->Retry(&delay, attempt, resp->get(), *transport);
    delay = next;
    if (!again) return {};
    logging::Infof("Request to %v service failed", Service);
    logging::Infof("Retrying request in %v", delay);
    Wait(delay);
    if (p.body != nullptr) {
      if (!p.body->Seekable())
        return util::Error::New(
            "Request body must be seekable in order for request to be retryable");
      if (util::Error err = p.body->SeekStart()) return err;
    }
  }
}

// Sleeps for `delay`; with a concurrent HTTP client the other exchanges
// progress meanwhile.
void APIClient::Wait(util::Duration delay) {
  if (delay <= util::Duration::zero()) return;
  ConcurrentTransport* concurrent = Concurrent();
  if (concurrent == nullptr) {
    std::this_thread::sleep_for(delay);
    return;
  }
  const auto until = std::chrono::steady_clock::now() + delay;
  for (auto now = std::chrono::steady_clock::now(); now < until;
       now = std::chrono::steady_clock::now())
    concurrent->Step(until - now);
}

util::Error APIClient::Finish(const RequestMeta& req, Prepared& p, ConcurrentTransport* started_on,
                              ConcurrentTransport::Exchange first, const Target& result,
                              const Target& failure, ResponsePtr* response) {
  ResponsePtr resp;
  util::Error transport;
  if (util::Error err = Send(p, started_on, first, &resp, &transport)) return err;
  if (response) *response = resp;
  if (transport) return transport;
  if (!resp) return util::Errorf("%s: no response received", req.Description);
  return judgeResponse(req.Description, Service, *resp, result, failure,
                       [](const util::Error& err) { logging::Warn(err.message()); });
}

util::Error APIClient::DoReq(const RequestMeta& req, const Target& result, const Target& failure,
                             ResponsePtr* response) {
  if (response) response->reset();
  Prepared prepared;
  if (util::Error err = Prepare(req, &prepared)) return err;
  return Finish(req, prepared, nullptr, 0, result, failure, response);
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
  started->meta = req;
  started->prepare_error = Prepare(req, &started->prepared);
  ConcurrentTransport* concurrent = Concurrent();
  if (!started->prepare_error && concurrent != nullptr) {
    started->held = HTTPClient;
    started->transport = concurrent;
    started->exchange = concurrent->Start(started->prepared.http);
  }
  return started;
}

bool APIClient::Ready(const StartedRequest& started) const {
  return started.exchange == 0 || started.transport->Finished(started.exchange);
}

const Response* APIClient::Peek(const StartedRequest& started) const {
  if (started.exchange == 0) return nullptr;
  return started.transport->Peek(started.exchange);
}

void APIClient::Step(util::Duration max_wait) {
  if (ConcurrentTransport* concurrent = Concurrent()) concurrent->Step(max_wait);
}

util::Error APIClient::Await(StartedRequest& started, const Target& result, const Target& failure,
                             ResponsePtr* response) {
  if (response) response->reset();
  if (started.prepare_error) return started.prepare_error;
  ConcurrentTransport::Exchange first = started.exchange;
  started.exchange = 0;
  return Finish(started.meta, started.prepared, started.transport, first, result, failure,
                response);
}

APIClient::Guess APIClient::Judge(const StartedRequest& started) const {
  if (started.exchange == 0) return Guess::kAnswer;  // not sent: Await gives why
  ConcurrentTransport& transport = *started.transport;
  if (!transport.Finished(started.exchange)) return Guess::kInFlight;
  if (const Response* answer = transport.Peek(started.exchange)) {
    switch (answer->StatusCode) {
      case 429:
      case 503:
        return Guess::kOverload;
      case 502:
      case 504:
        return Guess::kPassing;
      default:
        return Guess::kAnswer;
    }
  }
  util::Error err = transport.PeekError(started.exchange);
  if (err.Is(RefusedError()) || IsTimeOut(err)) return Guess::kOverload;
  if (err.Is(NoAnswerError()) || err.Is(OverBudgetError())) return Guess::kPassing;
  return Guess::kAnswer;
}

void APIClient::Claim(const StartedRequest& started) {
  if (started.exchange != 0) started.transport->Claim(started.exchange);
}

bool APIClient::AheadBudgetFull() const {
  ConcurrentTransport* concurrent = Concurrent();
  return concurrent != nullptr && concurrent->BudgetFull();
}

util::Error PreviewResult(const Response& response, const Target& result) {
  return judgeResponse("", "", response, result, Target(), nullptr);
}

}  // namespace apiclient
