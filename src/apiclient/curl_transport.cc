// The libcurl transport. One easy handle per client: curl keeps the
// handle's connections and TLS sessions alive between transfers, so a run of
// sequential requests to one server makes one connection and one handshake.
// Before each request the handle's options are reset (connections and the
// session cache survive a reset) and set again from scratch, so nothing
// carries over from one request to the next.
//
// The response is collected whole: header lines through the header callback
// (each status line, of a redirect, a 100 Continue or a proxy's CONNECT
// answer, starts a fresh set, so the final response's headers remain) and
// the body, already decompressed, through the write callback.
#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "apiclient/body.h"
#include "apiclient/client.h"
#include "apiclient/transport.h"
#include "util/format.h"
#include "util/strings.h"

namespace apiclient {
namespace {

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

struct Exchange {
  ByteStream* body = nullptr;
  util::Error body_error;
  std::string reason;
  bool headers_done = false;
  std::vector<std::pair<std::string, std::string>> header;
  std::string data;
};

size_t OnHeader(char* ptr, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(ptr, size * n);
  if (line.substr(0, 5) == "HTTP/") {
    // "HTTP/1.1 404 Not Found": the reason phrase is what follows the code.
    ex->header.clear();
    ex->headers_done = false;
    ex->reason.clear();
    std::string_view rest = TrimSpace(line);
    size_t sp = rest.find(' ');
    if (sp != std::string_view::npos) {
      rest = rest.substr(sp + 1);
      sp = rest.find(' ');
      ex->reason = sp == std::string_view::npos ? "" : std::string(TrimSpace(rest.substr(sp + 1)));
    }
    return size * n;
  }
  if (ex->headers_done) return size * n;  // trailers
  std::string_view trimmed = TrimSpace(line);
  if (trimmed.empty()) {
    ex->headers_done = true;
    return size * n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !ex->header.empty()) {
    ex->header.back().second += " ";
    ex->header.back().second += trimmed;  // a folded continuation line
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  ex->header.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                          std::string(TrimSpace(line.substr(colon + 1))));
  return size * n;
}

// The body's announced length, as a capacity hint: a large body then lands
// in one buffer instead of being copied at every doubling. The hint is
// capped, so a false header cannot claim memory the body never fills.
void ReserveAnnounced(Exchange* ex) {
  constexpr long long kMaxHint = 64LL << 20;
  for (const auto& [name, value] : ex->header) {
    if (!util::EqualFoldAscii(name, "Content-Length")) continue;
    char* end = nullptr;
    long long n = std::strtoll(value.c_str(), &end, 10);
    if (value.empty() || end == nullptr || *end != '\0' || n <= 0) return;
    ex->data.reserve(static_cast<size_t>(n < kMaxHint ? n : kMaxHint));
    return;
  }
}

size_t OnData(char* ptr, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->data.empty()) ReserveAnnounced(ex);
  ex->data.append(ptr, size * n);
  return size * n;
}

size_t OnRead(char* buf, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t got = 0;
  if (util::Error err = ex->body->Read(buf, size * n, &got)) {
    ex->body_error = err;
    return CURL_READFUNC_ABORT;
  }
  return got;
}

// curl rewinds the body to send it again on a 307 or 308 redirect.
int OnSeek(void* user, curl_off_t offset, int origin) {
  auto* ex = static_cast<Exchange*>(user);
  if (offset != 0 || origin != SEEK_SET || !ex->body->Seekable()) return CURL_SEEKFUNC_CANTSEEK;
  if (util::Error err = ex->body->SeekStart()) {
    ex->body_error = err;
    return CURL_SEEKFUNC_FAIL;
  }
  return CURL_SEEKFUNC_OK;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool Add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

bool HasHeader(const HTTPRequest& req, std::string_view name) {
  for (const auto& h : req.Header)
    if (util::EqualFoldAscii(h.first, name)) return true;
  return false;
}

class CurlTransport : public HTTPTransport {
 public:
  CurlTransport() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    handle_ = curl_easy_init();
  }
  ~CurlTransport() override {
    if (handle_ != nullptr) curl_easy_cleanup(handle_);
  }

  util::Error Do(const HTTPRequest& req, ResponsePtr* response) override;

 private:
  std::mutex mu_;
  CURL* handle_ = nullptr;
};

util::Error CurlTransport::Do(const HTTPRequest& req, ResponsePtr* response) {
  std::lock_guard<std::mutex> lock(mu_);
  if (handle_ == nullptr) return util::Error::New("cannot create an HTTP client handle");
  CURL* h = handle_;
  curl_easy_reset(h);

  Exchange ex;
  ex.body = req.Body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 300L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);  // the path is already normalised
  curl_easy_setopt(h, CURLOPT_USERAGENT, "quarmond-sca-results");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Extra trust, read at each request: the bundle named by SSL_CERT_FILE
  // replaces the default bundle file, the folder(s) of SSL_CERT_DIR the
  // default folder; the other default stays in use.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    curl_easy_setopt(h, CURLOPT_CAINFO, file);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    curl_easy_setopt(h, CURLOPT_CAPATH, dir);
    curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, dir);
  }

  const std::string& m = req.Method;
  bool sends_body = req.Body != nullptr;
  if (m == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &ex);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, OnSeek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &ex);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(req.ContentLength ? *req.ContentLength : -1));
  } else if (m == "POST" || m == "PUT" || m == "PATCH") {
    // An empty body, declared as such.
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    sends_body = true;
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  if (m != "GET" && m != "HEAD" && m != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  else if (m == "GET" && sends_body) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "GET");

  HeaderList headers;
  bool ok = true;
  for (const auto& [name, value] : req.Header) {
    // "Name;" is curl's way to send a header with an empty value.
    ok = ok && headers.Add(value.empty() ? name + ";" : name + ": " + value);
  }
  // Headers curl would add by itself unless told not to.
  if (!HasHeader(req, "Accept")) ok = ok && headers.Add("Accept:");
  if (sends_body && !HasHeader(req, "Content-Type")) ok = ok && headers.Add("Content-Type:");
  if (!HasHeader(req, "Expect")) ok = ok && headers.Add("Expect:");
  if (req.Body != nullptr && !req.ContentLength && !HasHeader(req, "Transfer-Encoding"))
    ok = ok && headers.Add("Transfer-Encoding: chunked");
  if (!ok) return util::Error::New("cannot build the request headers");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);

  CURLcode rc = curl_easy_perform(h);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  if (rc != CURLE_OK) {
    if (ex.body_error) return ex.body_error;
    std::string what = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    while (!what.empty() && (what.back() == '\n' || what.back() == '\r')) what.pop_back();
    const std::string& shown = req.DisplayURL.empty() ? req.URL : req.DisplayURL;
    return util::Errorf("%s %q: %s", m, shown, what);
  }

  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  auto resp = std::make_shared<Response>();
  resp->StatusCode = static_cast<int>(code);
  std::string reason = ex.reason.empty() ? StatusText(resp->StatusCode) : ex.reason;
  resp->Status = std::to_string(code) + (reason.empty() ? "" : " " + reason);

  // When curl decoded a compressed body, the length and encoding headers no
  // longer describe the body handed back.
  bool decoded = false;
  for (const auto& [name, value] : ex.header) {
    if (util::EqualFoldAscii(name, "Content-Encoding") && !value.empty() && !util::EqualFoldAscii(value, "identity"))
      decoded = true;
  }
  for (auto& [name, value] : ex.header) {
    if (decoded && (util::EqualFoldAscii(name, "Content-Encoding") || util::EqualFoldAscii(name, "Content-Length"))) continue;
    if (util::EqualFoldAscii(name, "Content-Length") && !resp->ContentLength) {
      char* end = nullptr;
      long long n = std::strtoll(value.c_str(), &end, 10);
      if (!value.empty() && end != nullptr && *end == '\0' && n >= 0) resp->ContentLength = n;
    }
    resp->Header.emplace_back(std::move(name), std::move(value));
  }
  resp->Body = std::move(ex.data);
  *response = std::move(resp);
  return {};
}

}  // namespace

std::shared_ptr<HTTPTransport> DefaultHTTPClient() { return std::make_shared<CurlTransport>(); }

const char* StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace apiclient
