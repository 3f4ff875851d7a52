#include "apiclient/curl_exchange.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "apiclient/body.h"
#include "apiclient/url.h"
#include "util/format.h"
#include "util/strings.h"

namespace apiclient {
namespace {

// A header line's blanks in front, and its blanks and line end behind.
std::string_view TrimSpace(std::string_view s) {
  return util::TrimRight(util::TrimLeft(s, " \t"), " \t\r\n");
}

bool HasHeader(const HTTPRequest& req, std::string_view name) {
  for (const auto& h : req.Header)
    if (util::EqualFoldAscii(h.first, name)) return true;
  return false;
}

// The failures that leave a request unanswered and may pass when it is sent
// again, when they come before any byte of an answer: the connection reset
// or closed, or an HTTP/2 stream reset. After a byte of the answer the same
// failures are final (a time-out has a cause of its own either way).
bool IsUnansweredFailure(CURLcode rc) {
  switch (rc) {
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

// A Content-Length value read as a whole decimal number of at least zero, or
// none when it is empty, has other bytes after the digits, or is negative.
std::optional<int64_t> ContentLengthOf(const std::string& value) {
  char* end = nullptr;
  long long n = std::strtoll(value.c_str(), &end, 10);
  if (value.empty() || end == nullptr || *end != '\0' || n < 0) return std::nullopt;
  return static_cast<int64_t>(n);
}

}  // namespace

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Sets options one after another and keeps the first failure; later calls
// after a failure do nothing.
struct CurlExchange::Options {
  CURL* handle;
  util::Error err;

  template <class T>
  void operator()(CURLoption option, T value) {
    if (err) return;
    CURLcode rc = curl_easy_setopt(handle, option, value);
    if (rc != CURLE_OK) {
      err = util::Errorf("cannot set HTTP client option %d: %s", static_cast<int>(option),
                         curl_easy_strerror(rc));
    }
  }
};

std::string WithoutStreamNumbers(std::string_view text) {
  // "stream 87 was" and "stream: 87, name": the word stays, the number and
  // what separates it from the word go.
  std::string out;
  size_t at = 0;
  for (size_t found; (found = text.find("stream", at)) != std::string_view::npos;) {
    size_t end = found + 6;
    out.append(text.substr(at, end - at));
    if (found > 0 && std::isalnum(static_cast<unsigned char>(text[found - 1]))) {
      at = end;  // part of another word ("upstream")
      continue;
    }
    size_t digits = end;
    if (digits < text.size() && text[digits] == ':') ++digits;
    if (digits < text.size() && text[digits] == ' ') ++digits;
    size_t after = digits;
    while (after < text.size() && text[after] >= '0' && text[after] <= '9') ++after;
    at = after > digits && digits > end ? after : end;
  }
  out.append(text.substr(at));
  return out;
}

CurlExchange::CurlExchange(const HTTPRequest& req, const TransportOptions& options,
                           AnswerBudget* budget)
    : req_(req), options_(options), budget_(budget) {}

CurlExchange::~CurlExchange() {
  LeaveBudget();
  curl_slist_free_all(header_list_);
}

void CurlExchange::LeaveBudget() {
  if (budget_ == nullptr) return;
  budget_->Give(budgeted_);
  budgeted_ = 0;
  budget_ = nullptr;
}

util::Error CurlExchange::Configure(CURL* handle) {
  Options set{handle, {}};
  if (util::Error err = SetConnectionOptions(set)) return err;
  if (util::Error err = SetTrustOptions(set)) return err;
  if (util::Error err = SetMethodAndBody(set)) return err;
  if (util::Error err = SetHeaders(set)) return err;
  return SetCallbacks(set);
}

util::Error CurlExchange::SetConnectionOptions(Options& set) {
  set(CURLOPT_ERRORBUFFER, errbuf_);
  set(CURLOPT_URL, req_.URL.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 10L);
  set(CURLOPT_ACCEPT_ENCODING, "");
  set(CURLOPT_CONNECTTIMEOUT, 30L);
  // The run's time left, when shorter, ends the exchange first (at least
  // 1 ms: 0 would mean no limit).
  const util::Duration limit =
      req_.TimeLeft ? std::min(options_.RequestTimeout, *req_.TimeLeft) : options_.RequestTimeout;
  set(CURLOPT_TIMEOUT_MS,
      static_cast<long>(std::max<int64_t>(
          1, std::chrono::duration_cast<std::chrono::milliseconds>(limit).count())));
  set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(CURLOPT_LOW_SPEED_TIME,
      static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(kStallLimit).count()));
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_PATH_AS_IS, 1L);  // the path is already normalised
  set(CURLOPT_USERAGENT, "quarmond-sca-results");
  return set.err;
}

util::Error CurlExchange::SetTrustOptions(Options& set) {
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // Extra trust, from the options: the bundle file replaces the default
  // bundle file, the folder(s) the default folder; the other default stays
  // in use.
  if (!options_.CAFile.empty()) {
    set(CURLOPT_CAINFO, options_.CAFile.c_str());
    set(CURLOPT_PROXY_CAINFO, options_.CAFile.c_str());
  }
  if (!options_.CADir.empty()) {
    set(CURLOPT_CAPATH, options_.CADir.c_str());
    set(CURLOPT_PROXY_CAPATH, options_.CADir.c_str());
  }
  return set.err;
}

util::Error CurlExchange::SetMethodAndBody(Options& set) {
  const std::string& m = req_.Method;
  sends_body_ = req_.Body != nullptr;
  if (m == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (sends_body_) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_READFUNCTION, &CurlExchange::OnRead);
    set(CURLOPT_READDATA, this);
    set(CURLOPT_SEEKFUNCTION, &CurlExchange::OnSeek);
    set(CURLOPT_SEEKDATA, this);
    set(CURLOPT_POSTFIELDSIZE_LARGE,
        static_cast<curl_off_t>(req_.ContentLength ? *req_.ContentLength : -1));
  } else if (m == "POST" || m == "PUT" || m == "PATCH") {
    // An empty body, declared as such.
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, "");
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    sends_body_ = true;
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  if (m != "GET" && m != "HEAD" && m != "POST") {
    set(CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "GET" && sends_body_) {
    set(CURLOPT_CUSTOMREQUEST, "GET");
  }
  return set.err;
}

util::Error CurlExchange::SetHeaders(Options& set) {
  bool ok = true;
  auto add = [&](const std::string& line) {
    if (!ok) return;
    curl_slist* next = curl_slist_append(header_list_, line.c_str());
    if (next == nullptr) {
      ok = false;
      return;
    }
    header_list_ = next;
  };
  for (const auto& [name, value] : req_.Header) {
    // "Name;" is curl's way to send a header with an empty value.
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  // Headers curl would add by itself unless told not to.
  if (!HasHeader(req_, "Accept")) add("Accept:");
  if (sends_body_ && !HasHeader(req_, "Content-Type")) add("Content-Type:");
  if (!HasHeader(req_, "Expect")) add("Expect:");
  if (req_.Body != nullptr && !req_.ContentLength && !HasHeader(req_, "Transfer-Encoding"))
    add("Transfer-Encoding: chunked");
  if (!ok) return util::Error::New("cannot build the request headers");
  set(CURLOPT_HTTPHEADER, header_list_);
  return set.err;
}

util::Error CurlExchange::SetCallbacks(Options& set) {
  set(CURLOPT_HEADERFUNCTION, &CurlExchange::OnHeader);
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_WRITEFUNCTION, &CurlExchange::OnData);
  set(CURLOPT_WRITEDATA, this);
  set(CURLOPT_PREREQFUNCTION, &CurlExchange::OnPrereq);
  set(CURLOPT_PREREQDATA, this);
  // libcurl's own notes, only to see the version each request goes out in
  // (OnPrereq); with a debug function they go nowhere else.
  set(CURLOPT_DEBUGFUNCTION, &CurlExchange::OnDebug);
  set(CURLOPT_DEBUGDATA, this);
  set(CURLOPT_VERBOSE, 1L);
  return set.err;
}

// One attempt, one request on the wire. libcurl sends a request again by
// itself (up to five times, then "Connection died, tried 5 times before
// giving up") when it was sent on a reused connection that then closed or
// reset before any byte of an answer, and no option turns that off. Over
// HTTP/1.x this stops such a re-send before it goes: the exchange fails as
// the request left unanswered would on a fresh connection ("Empty reply
// from server", or the reset's own text), caused by NoAnswerError, so that
// whether it goes again is the retry strategy's choice, counted by its
// budget, in either way of sending.
//
// The re-send libcurl makes is meant for a keep-alive connection the
// server closed while it lay idle, which HTTP lets a client retry for an
// idempotent request. It is not kept: libcurl already drops an idle
// connection whose close has arrived before reusing it, so what is left
// is a close crossing the request within a round trip, or a server that
// read the request and dropped it, which nothing on the client tells
// apart and which may have acted on it. Where the strategy retries, the
// first is sent again all the same.
//
// Over HTTP/2 the re-send is kept. A server ends an HTTP/2 connection with
// a GOAWAY naming the last stream it processes and refuses the streams
// beyond it, which it has not processed; libcurl sends those again on
// another connection, as HTTP/2 clients do. A server that ends its
// connections after so many requests does so as a matter of routine, and
// counting those re-sends would fail parallel runs against it. (libcurl
// re-sends a stream left unanswered when its connection closed without a
// GOAWAY too; HTTP/2 servers end connections with one.)
int CurlExchange::OnPrereq(void* user, char* /*conn_primary_ip*/, char* /*conn_local_ip*/,
                           int /*conn_primary_port*/, int /*conn_local_port*/) {
  auto* ex = static_cast<CurlExchange*>(user);
  if (ex->sends_ > 0 && !ex->got_status_ && !ex->multiplexed_) {
    ex->resend_stopped_ = true;
    ex->unanswered_failure_ = ex->errbuf_;
    return CURL_PREREQFUNC_ABORT;
  }
  ++ex->sends_;
  ex->multiplexed_ = false;
  ex->proxy_ = std::move(ex->next_proxy_);
  ex->next_proxy_.clear();
  // A proxy's answer to CONNECT, or the answer of a redirect, is no answer
  // to the request about to go.
  ex->got_status_ = false;
  return CURL_PREREQFUNC_OK;
}

// The request head as libcurl sends it (an HTTP/2 one as it would look in
// HTTP/1.1, with the version "HTTP/2") tells the version of the send; for
// the trace, libcurl's note of the proxy variable it takes for a
// connection ("Uses proxy env variable https_proxy == '...'": only the
// name is kept, the value may hold a password).
int CurlExchange::OnDebug(CURL* /*handle*/, curl_infotype type, char* data, size_t size,
                          void* user) {
  auto* ex = static_cast<CurlExchange*>(user);
  if (type == CURLINFO_TEXT && ex->options_.Trace) {
    constexpr std::string_view kProxyNote = "Uses proxy env variable ";
    std::string_view note(data, size);
    if (note.substr(0, kProxyNote.size()) == kProxyNote) {
      note.remove_prefix(kProxyNote.size());
      ex->next_proxy_ = std::string(note.substr(0, note.find(' ')));
    }
    return 0;
  }
  if (type != CURLINFO_HEADER_OUT) return 0;
  std::string_view head(data, size);
  std::string_view line = head.substr(0, head.find("\r\n"));
  const std::string_view version = line.substr(line.rfind(' ') + 1);
  if (version == "HTTP/2" || version == "HTTP/3") ex->multiplexed_ = true;
  return 0;
}

size_t CurlExchange::OnHeader(char* ptr, size_t size, size_t n, void* user) {
  auto* ex = static_cast<CurlExchange*>(user);
  std::string_view line(ptr, size * n);
  if (line.substr(0, 5) == "HTTP/") {
    // "HTTP/1.1 404 Not Found": the reason phrase is what follows the code
    // and its blank, up to the line end, as sent. HTTP/2 and HTTP/3 carry
    // no reason phrase (curl writes a line without one).
    ex->got_status_ = true;
    ex->header_.clear();
    ex->headers_done_ = false;
    ex->reason_.clear();
    std::string_view rest = util::TrimRight(line, "\r\n");
    size_t sp = rest.find(' ');
    std::string_view version = rest.substr(0, sp);
    ex->standard_reason_ = version == "HTTP/2" || version == "HTTP/3";
    if (sp != std::string_view::npos) {
      rest = rest.substr(sp + 1);
      sp = rest.find(' ');
      if (sp != std::string_view::npos) ex->reason_ = std::string(rest.substr(sp + 1));
    }
    return size * n;
  }
  if (ex->headers_done_) return size * n;  // trailers
  std::string_view trimmed = TrimSpace(line);
  if (trimmed.empty()) {
    ex->headers_done_ = true;
    return size * n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !ex->header_.empty()) {
    ex->header_.back().second += " ";
    ex->header_.back().second += trimmed;  // a folded continuation line
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  ex->header_.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                           std::string(TrimSpace(line.substr(colon + 1))));
  return size * n;
}

// The body's announced length, as a capacity hint: a large body then lands
// in one buffer instead of being copied at every doubling. The hint is
// capped by the body limit, so a false header cannot claim memory the body
// never fills.
void CurlExchange::ReserveAnnounced() {
  for (const auto& [name, value] : header_) {
    if (!util::EqualFoldAscii(name, "Content-Length")) continue;
    std::optional<int64_t> n = ContentLengthOf(value);
    if (!n || *n == 0) return;
    data_.reserve(static_cast<size_t>(*n < options_.MaxBodyBytes ? *n : options_.MaxBodyBytes));
    return;
  }
}

size_t CurlExchange::OnData(char* ptr, size_t size, size_t n, void* user) {
  auto* ex = static_cast<CurlExchange*>(user);
  size_t bytes = size * n;
  if (static_cast<int64_t>(ex->data_.size() + bytes) > ex->options_.MaxBodyBytes) {
    ex->too_large_ = true;
    return 0;  // ends the transfer
  }
  if (ex->budget_ != nullptr) {
    if (!ex->budget_->Take(static_cast<int64_t>(bytes))) {
      ex->over_budget_ = true;
      return 0;  // ends the transfer
    }
    ex->budgeted_ += static_cast<int64_t>(bytes);
  }
  if (ex->data_.empty()) ex->ReserveAnnounced();
  ex->data_.append(ptr, bytes);
  return bytes;
}

size_t CurlExchange::OnRead(char* buf, size_t size, size_t n, void* user) {
  auto* ex = static_cast<CurlExchange*>(user);
  size_t got = 0;
  if (util::Error err = ex->req_.Body->Read(buf, size * n, &got)) {
    ex->body_error_ = err;
    return CURL_READFUNC_ABORT;
  }
  return got;
}

// curl rewinds the body to send it again on a 307 or 308 redirect.
int CurlExchange::OnSeek(void* user, curl_off_t offset, int origin) {
  auto* ex = static_cast<CurlExchange*>(user);
  ByteStream* body = ex->req_.Body;
  if (offset != 0 || origin != SEEK_SET || !body->Seekable()) return CURL_SEEKFUNC_CANTSEEK;
  if (util::Error err = body->SeekStart()) {
    ex->body_error_ = err;
    return CURL_SEEKFUNC_FAIL;
  }
  return CURL_SEEKFUNC_OK;
}

// Whether any byte of an answer to the request last sent came: its status
// line through the header callback, or, over HTTP/2, a status that libcurl
// took from the stream but had not handed on yet when the stream ended (it
// hands on headers when the transfer next reads, which comes after the
// stream's reset when both arrived together, or before it when another
// transfer read them first).
bool CurlExchange::AnswerBegan(CURL* handle) const {
  if (got_status_) return true;
  curl_header* status = nullptr;
  return curl_easy_header(handle, ":status", 0, CURLH_PSEUDO, -1, &status) == CURLHE_OK;
}

util::Error CurlExchange::TransferError(CURL* handle, CURLcode rc) const {
  if (body_error_) return body_error_;
  const std::string& shown = req_.DisplayURL.empty() ? req_.URL : req_.DisplayURL;
  if (too_large_) {
    return util::Errorf("%s %q: the answer body is larger than the limit of %d bytes", req_.Method,
                        shown, options_.MaxBodyBytes);
  }
  if (over_budget_) {
    return util::Error::WithCause(
        util::Sprintf("%s %q: %s", req_.Method, shown, OverBudgetError().message()),
        OverBudgetError());
  }
  if (resend_stopped_) {
    // The failure libcurl reports for a request left unanswered on a fresh
    // connection; a reset or a failed send wrote its own.
    std::string what = unanswered_failure_.empty() ? std::string("Empty reply from server")
                                                   : WithoutStreamNumbers(unanswered_failure_);
    while (!what.empty() && (what.back() == '\n' || what.back() == '\r')) what.pop_back();
    return util::Error::WithCause(util::Sprintf("%s %q: %s", req_.Method, shown, what),
                                  NoAnswerError());
  }
  const bool answered = AnswerBegan(handle);
  std::string what =
      WithoutStreamNumbers(errbuf_[0] != '\0' ? std::string_view(errbuf_) : curl_easy_strerror(rc));
  while (!what.empty() && (what.back() == '\n' || what.back() == '\r')) what.pop_back();
  // An HTTP/2 stream that ends early after its answer began shows as its
  // reset ("HTTP/2 stream was not closed cleanly: INTERNAL_ERROR (err 2)")
  // or, when another transfer read the reset first, as a short body
  // ("transfer closed with 5 bytes remaining to read"): one text for both.
  if (answered && multiplexed_ && (rc == CURLE_HTTP2_STREAM || rc == CURLE_PARTIAL_FILE))
    what = "HTTP/2 stream ended before the whole answer came";
  std::string message = util::Sprintf("%s %q: %s", req_.Method, shown, what);
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    return util::Error::WithCause(message, answered ? TimedOutError() : TimedOutUnansweredError());
  }
  if (rc == CURLE_COULDNT_CONNECT) return util::Error::WithCause(message, RefusedError());
  if (!answered && IsUnansweredFailure(rc)) return util::Error::WithCause(message, NoAnswerError());
  return util::Error::New(message);
}

HTTPResponsePtr CurlExchange::TakeResponse(CURL* handle) {
  long code = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
  auto resp = std::make_shared<HTTPResponse>();
  resp->StatusCode = static_cast<int>(code);
  resp->Status =
      std::to_string(code) + " " + (standard_reason_ ? StatusText(resp->StatusCode) : reason_);

  // When curl decoded a compressed body, the length and encoding headers no
  // longer describe the body handed back.
  bool decoded = false;
  for (const auto& [name, value] : header_) {
    if (util::EqualFoldAscii(name, "Content-Encoding") && !value.empty() &&
        !util::EqualFoldAscii(value, "identity"))
      decoded = true;
  }
  for (auto& [name, value] : header_) {
    if (decoded && (util::EqualFoldAscii(name, "Content-Encoding") ||
                    util::EqualFoldAscii(name, "Content-Length")))
      continue;
    if (util::EqualFoldAscii(name, "Content-Length") && !resp->ContentLength) {
      resp->ContentLength = ContentLengthOf(value);
    }
    resp->Header.emplace_back(std::move(name), std::move(value));
  }
  resp->Body = std::move(data_);
  return resp;
}

void CurlExchange::Trace(CURL* handle, std::string_view failure) const {
  long status = 0, redirects = 0, port = 0;
  char* ip = nullptr;
  curl_off_t bytes = 0, micros = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(handle, CURLINFO_REDIRECT_COUNT, &redirects);
  curl_easy_getinfo(handle, CURLINFO_PRIMARY_IP, &ip);
  curl_easy_getinfo(handle, CURLINFO_PRIMARY_PORT, &port);
  curl_easy_getinfo(handle, CURLINFO_SIZE_DOWNLOAD_T, &bytes);
  curl_easy_getinfo(handle, CURLINFO_TOTAL_TIME_T, &micros);
  std::string type;
  for (const auto& [name, value] : header_)
    if (type.empty() && util::EqualFoldAscii(name, "Content-Type")) type = value;
  std::string to = ip == nullptr || *ip == '\0' ? std::string("none")
                   : std::string_view(ip).find(':') != std::string_view::npos
                       ? util::Sprintf("[%s]:%d", ip, port)
                       : util::Sprintf("%s:%d", ip, port);
  std::string line = util::Sprintf(
      "trace: %s %s attempt=%s status=%s type=%q bytes=%d time=%v to=%s proxy=%s redirects=%d",
      req_.Method, RedactUserInfo(req_.URL), req_.Attempt.empty() ? "first" : req_.Attempt,
      status > 0 ? std::to_string(status) : std::string("none"), type, bytes,
      std::chrono::microseconds(micros), to, proxy_.empty() ? "none" : proxy_, redirects);
  if (!failure.empty()) line += util::Sprintf(" error=%q", failure);
  options_.Trace(line);
}

void CurlExchange::TraceCancelled(CURL* handle) const {
  if (options_.Trace) Trace(handle, "cancelled");
}

util::Error CurlExchange::Finish(CURL* handle, CURLcode rc, HTTPResponsePtr* response) {
  util::Error err = rc == CURLE_OK ? util::Error() : TransferError(handle, rc);
  if (options_.Trace) {
    // The failure without the method and address that begin its message.
    const std::string& shown = req_.DisplayURL.empty() ? req_.URL : req_.DisplayURL;
    const std::string prefix = util::Sprintf("%s %q: ", req_.Method, shown);
    std::string_view failure = err ? std::string_view(err.message()) : std::string_view();
    if (failure.substr(0, prefix.size()) == prefix) failure.remove_prefix(prefix.size());
    Trace(handle, failure);
  }
  if (!err) {
    *response = TakeResponse(handle);
  } else {
    std::string().swap(data_);  // nothing of a failed answer is kept
    if (budget_ != nullptr) {
      budget_->Give(budgeted_);
      budgeted_ = 0;
    }
  }
  // The handle keeps pointers into this exchange; a reset drops them (the
  // connections and TLS sessions it holds survive a reset). The header
  // lines are not needed after that, while an answer sent ahead may be held
  // for long.
  curl_easy_reset(handle);
  curl_slist_free_all(header_list_);
  header_list_ = nullptr;
  return err;
}

}  // namespace apiclient
