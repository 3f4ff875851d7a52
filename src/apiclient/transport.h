// The HTTP layer under the REST client. An HTTPTransport sends one request
// and gives the whole response; DefaultHTTPClient gives the libcurl one:
//
// - one connection for the client's lifetime: a single easy handle whose
//   connection (and TLS session) is reused across requests; calls are
//   serialised on it;
// - compressed answers accepted and decoded (Content-Length and
//   Content-Encoding are then dropped from the response, as they describe
//   the compressed bytes);
// - connect time-out 30 s, a transfer aborted after 300 s without a byte,
//   no overall limit;
// - certificates verified against the system trust store, and against
//   SSL_CERT_FILE / SSL_CERT_DIR when those are set; proxy from
//   http_proxy, https_proxy (or HTTPS_PROXY), all_proxy and no_proxy;
// - redirects followed, at most ten; an Authorization header is not carried
//   to another host, port or scheme;
// - no cookie store.
#ifndef QSR_APICLIENT_TRANSPORT_H_
#define QSR_APICLIENT_TRANSPORT_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/error.h"

namespace apiclient {

class ByteStream;
struct Response;
using ResponsePtr = std::shared_ptr<Response>;

struct HTTPRequest {
  std::string Method;  // a valid token, e.g. "GET"
  std::string URL;     // absolute, as sent
  std::string DisplayURL;  // for messages (password hidden); URL when empty
  // Header lines in order; a name may repeat. Values hold no CR, LF or NUL.
  std::vector<std::pair<std::string, std::string>> Header;
  ByteStream* Body = nullptr;  // none when null; read from its current position
  // Declared body length; the body goes out in chunks when none.
  std::optional<int64_t> ContentLength;
};

class HTTPTransport {
 public:
  virtual ~HTTPTransport() = default;
  // Sends the request. On a transport failure gives the error and no
  // response; otherwise the final response of the exchange (after redirects).
  virtual util::Error Do(const HTTPRequest& req, ResponsePtr* response) = 0;
};

std::shared_ptr<HTTPTransport> DefaultHTTPClient();

// The standard reason phrase of a status code ("Not Found"), or empty.
const char* StatusText(int code);

}  // namespace apiclient

#endif  // QSR_APICLIENT_TRANSPORT_H_
