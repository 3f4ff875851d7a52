// The HTTP layer under the REST client. An HTTPTransport sends one request
// and gives the whole response; a ConcurrentTransport can also hold several
// exchanges in flight on the calling thread. NewHTTPClient gives the libcurl
// ones:
//
// - sequential (Parallel 1, what DefaultHTTPClient gives): one easy handle
//   whose connection (and TLS session) is reused across requests; calls are
//   serialised on it;
// - concurrent (Parallel N > 1): libcurl's multi interface; over HTTPS
//   HTTP/2 is offered and, when the server takes it, every exchange is a
//   stream of one connection; over HTTP/1.1 at most N connections are kept;
//   the transfers run on the calling thread, or on a few transfer threads
//   (Threads; those with a near HTTP/1.1 server: a distant one's and every
//   HTTP/2 exchange stay on the calling thread; what the caller sees still
//   changes only inside its calls);
// - for every exchange: compressed answers accepted and decoded
//   (Content-Length and Content-Encoding are then dropped from the
//   response, as they describe the compressed bytes); an answer body larger
//   than MaxBodyBytes after decoding ends the exchange with an error;
//   connect time-out 30 s, an overall limit of RequestTimeout, a transfer
//   aborted after 300 s without a byte; certificates verified against the
//   system trust store, and against the CAFile / CADir options when those
//   are set (the program fills them from SSL_CERT_FILE / SSL_CERT_DIR; the
//   transport reads no environment for them); proxy from http_proxy,
//   https_proxy (or HTTPS_PROXY), all_proxy and no_proxy; redirects
//   followed, at most ten; an Authorization header is not carried to
//   another host, port or scheme; no cookie store;
// - a request goes on the wire once per Do or Start: over HTTP/1.1, when a
//   reused connection closes or resets before any byte of an answer,
//   libcurl's own re-send is stopped and the exchange fails as it would on
//   a fresh connection (the caller's retry strategy decides about sending
//   it again); over HTTP/2 the streams a server refuses, or leaves beyond
//   the last one its GOAWAY processes, are sent again on another
//   connection, as the protocol says they were not processed;
// - an HTTP/2 stream that ends early after the answer's head came fails
//   with "HTTP/2 stream ended before the whole answer came", whether
//   libcurl saw its reset or a short body;
// - for the exchanges a concurrent transport starts ahead (Start, as
//   opposed to Do): their answer bodies, in flight or held until taken,
//   share one budget of AheadBudgetBytes; the exchange whose bytes would
//   pass it is stopped (an error caused by OverBudgetError), and the
//   budget reads as full until an answer is taken. An exchange the caller
//   claims (Claim) leaves the budget and keeps only MaxBodyBytes.
#ifndef QSR_APICLIENT_TRANSPORT_H_
#define QSR_APICLIENT_TRANSPORT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/format.h"

namespace apiclient {

class ByteStream;

struct HTTPRequest {
  std::string Method;      // a valid token, e.g. "GET"
  std::string URL;         // absolute, as sent
  std::string DisplayURL;  // for messages (password hidden); URL when empty
  // Header lines in order; a name may repeat. Values hold no CR, LF or NUL.
  std::vector<std::pair<std::string, std::string>> Header;
  ByteStream* Body = nullptr;  // none when null; read from its current position
  // Declared body length; the body goes out in chunks when none.
  std::optional<int64_t> ContentLength;
  // What this attempt is, for the request trace: "retry N" for the N-th
  // time the request is sent again, "ahead" for one started before it was
  // asked for; a first attempt when empty.
  std::string Attempt{};
  // The time the run has left when the exchange starts (the client's run
  // limit): the whole exchange ends by then, as it does at RequestTimeout
  // (a time-out error), whichever comes first. None: RequestTimeout alone.
  std::optional<util::Duration> TimeLeft;
};

// The final response of an exchange (after redirects), as received. Body
// holds the whole body, decompressed when the server compressed it
// (Content-Encoding and Content-Length are then left out of Header, and
// ContentLength is none).
struct HTTPResponse {
  int StatusCode = 0;
  // The code, a blank and the reason phrase as the server sent it, even an
  // empty one ("401 "); the standard phrase where the protocol carries none
  // (HTTP/2).
  std::string Status;
  std::vector<std::pair<std::string, std::string>> Header;  // in order received
  std::optional<int64_t> ContentLength;                     // none when the server declared none
  std::string Body;

  // The first value of a header (case-insensitive name), or empty.
  std::string HeaderValue(std::string_view name) const;
};
using HTTPResponsePtr = std::shared_ptr<HTTPResponse>;

class HTTPTransport {
 public:
  virtual ~HTTPTransport() = default;
  // Sends the request. On a transport failure gives the error and no
  // response; otherwise the final response of the exchange (after redirects).
  virtual util::Error Do(const HTTPRequest& req, HTTPResponsePtr* response) = 0;
};

// A transport whose exchanges progress together on the calling thread, only
// while one of its calls runs. Do waits for its own exchange while the
// others progress too.
class ConcurrentTransport : public HTTPTransport {
 public:
  using Exchange = uint64_t;
  // Starts sending `req` (kept alive, with the body it points to, until the
  // exchange is taken or cancelled).
  virtual Exchange Start(std::shared_ptr<const HTTPRequest> req) = 0;
  virtual bool Finished(Exchange exchange) const = 0;
  // The response of a finished exchange, or null (unfinished, or failed).
  virtual const HTTPResponse* Peek(Exchange exchange) const = 0;
  // Drives the exchanges until at least one more finishes or `max_wait` has
  // passed.
  virtual void Step(util::Duration max_wait) = 0;
  // Appends the exchanges started with Start that finished since the last
  // call, in the order they finished; one taken or cancelled meanwhile is
  // left out. Each is named once.
  virtual void TakeFinished(std::vector<Exchange>* finished) = 0;
  // Waits for the exchange and hands over its outcome; the exchange is then
  // forgotten.
  virtual util::Error Take(Exchange exchange, HTTPResponsePtr* response) = 0;
  // Stops the exchange (finished or not) and forgets it.
  virtual void Cancel(Exchange exchange) = 0;
  // How many exchanges may be in flight at once.
  virtual int Parallel() const = 0;

  // The transport error of a finished exchange; empty when it has a
  // response or has not finished.
  virtual util::Error PeekError(Exchange exchange) const = 0;
  // Takes a started exchange out of the budget of answers sent ahead: the
  // caller now waits for it.
  virtual void Claim(Exchange exchange) = 0;
  // Whether the answers of exchanges started ahead fill their budget, or
  // one was stopped for it since an answer was last taken.
  virtual bool BudgetFull() const = 0;
  // The longest an exchange may go without a byte of its answer before it
  // ends with a time limit.
  virtual util::Duration SilenceLimit() const = 0;
  // The bytes that budget holds (TransportOptions::AheadBudgetBytes).
  virtual int64_t BudgetBytes() const = 0;
};

// A transfer that moves no byte for this long is ended.
inline constexpr util::Duration kStallLimit = std::chrono::seconds(300);

struct TransportOptions {
  // Exchanges in flight at once: 1 is the sequential transport.
  int Parallel = 1;
  // The threads that carry the transfers of a concurrent transport: 1 runs
  // them all on the caller's thread, 0 follows the cores the process may
  // use (transfer_threads.h).
  int Threads = 1;
  // The largest answer body taken, after decoding. A listing page of 1000
  // entries, the largest answer of the server, is about 1.3 MB; this is
  // fifty times that, and still a small part of a CI machine's memory.
  int64_t MaxBodyBytes = int64_t{64} << 20;
  // The longest one exchange may take, redirects included: a 1.3 MB page
  // comes over a 20 kbit/s link in this time. It is longer than the 300 s
  // without a byte that end a stalled transfer, so a server that goes silent
  // is told from one that trickles.
  util::Duration RequestTimeout = std::chrono::minutes(10);
  // The bytes that the answers of exchanges started ahead may take
  // together, in flight and held (a concurrent transport only): two of the
  // largest answers, and a hundred times a listing page.
  int64_t AheadBudgetBytes = int64_t{128} << 20;
  // Extra trust: a bundle file that replaces the default bundle file, and
  // a folder (or folders) that replaces the default folder; the other
  // default stays in use. Each is used only when non-empty.
  std::string CAFile{};
  std::string CADir{};
  // The request trace: when set, given one line for each exchange as it
  // ends (answered, failed or cancelled), on the thread that drives the
  // transport. The line, without a line end:
  //
  //   trace: GET https://xxxxx@host/api/x attempt=first status=200
  //   type="application/json" bytes=1234 time=12.5ms to=10.0.0.1:443
  //   proxy=https_proxy redirects=0 [error="..."]
  //
  // (one line): the method; the URL as sent with its user info hidden;
  // "first", "retry N" or "ahead" (HTTPRequest::Attempt); the final status
  // code, or "none"; the answer's Content-Type, "" when none; the body
  // bytes as they came (before decoding); the whole exchange's time; the
  // address connected to last (a proxy's, when one is used); the proxy
  // variable in use for the URL, or "none"; the redirects followed; and,
  // for a failed exchange, the failure. No header is shown.
  std::function<void(std::string_view)> Trace{};
};

// How long an exchange under `options` may go without a byte of its answer.
util::Duration SilenceLimit(const TransportOptions& options);

// The libcurl transport with the options.
std::shared_ptr<HTTPTransport> NewHTTPClient(const TransportOptions& options);
// The sequential libcurl transport with the default options.
std::shared_ptr<HTTPTransport> DefaultHTTPClient();

// The cause of a transport error whose connection was closed or reset, or
// whose HTTP/2 stream was reset, or whose time ran out, before any byte of
// an answer arrived (the request may be sent again). Any byte is a status
// line or header of the answer to the request last sent, redirects
// followed: a proxy's answer to CONNECT or a redirect's answer is none; a
// failure after one is never caused by NoAnswerError, however the HTTP/2
// frames of the exchanges in flight interleave.
const util::Error& NoAnswerError();
// The cause of a transport error when no connection could be made (refused,
// or the host unreachable).
const util::Error& RefusedError();
// The cause of a transport error when a time limit ran out after some of
// the answer came; one that ran out before any byte is caused by
// TimedOutUnansweredError, whose own cause is NoAnswerError.
const util::Error& TimedOutError();
const util::Error& TimedOutUnansweredError();
// The cause of an exchange started ahead that was stopped because the
// answers sent ahead took their budget.
const util::Error& OverBudgetError();
// Whether a transport error is a time limit running out.
bool IsTimeOut(const util::Error& err);

// The standard reason phrase of a status code ("Not Found"), or empty.
const char* StatusText(int code);

}  // namespace apiclient

#endif  // QSR_APICLIENT_TRANSPORT_H_
