// The REST client: one APIClient per remote service, each call described by
// a RequestMeta and sent with DoReq, which builds the URL against the base
// URL, encodes the body by its media type, sends under the retry strategy,
// judges the status and decodes the body by the response's media type into
// the result target (2xx) or the failure target (any other status; such a
// status always gives an error).
//
// Callers hold a client as APIClientImpl so that another implementation can
// stand in for it.
#ifndef QSR_APICLIENT_CLIENT_H_
#define QSR_APICLIENT_CLIENT_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "apiclient/body.h"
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
  std::string MediaType;    // Content-Type; selects the body encoder
  std::vector<std::string> AcceptContentTypes;  // one Accept line each
  std::map<std::string, QueryValue> QueryParams;
  std::shared_ptr<const Body> BodyContent;       // none when null (see body.h)
  bool DisableEncoding = false;
};

// The response as received. Body holds the whole body, decompressed when
// the server compressed it (Content-Encoding and Content-Length are then
// left out of Header, and ContentLength is none).
struct Response {
  int StatusCode = 0;
  std::string Status;  // "404 Not Found"
  std::vector<std::pair<std::string, std::string>> Header;  // in order received
  std::optional<int64_t> ContentLength;  // none when the server declared none
  std::string Body;

  // The first value of a header (case-insensitive name), or empty.
  std::string HeaderValue(std::string_view name) const;
};
using ResponsePtr = std::shared_ptr<Response>;

class APIClientImpl {
 public:
  virtual ~APIClientImpl() = default;
  // Sends the request. When a response arrived it is stored in *response
  // (if given), also together with an error.
  virtual util::Error DoReq(const RequestMeta& req, const Target& result, const Target& failure,
                            ResponsePtr* response = nullptr) = 0;
};

// DoReq bound to one client (what the getDoReq slot hands out).
using DoReqFn = std::function<util::Error(const RequestMeta&, const Target&, const Target&,
                                          ResponsePtr*)>;

// The client of one remote service. Nothing in it changes per request.
class APIClient : public APIClientImpl {
 public:
  std::string Service;  // shown in the retry lines and the status error
  URL BaseURL;
  std::shared_ptr<RetryStrategy> RetryPolicy;  // null behaves as NeverRetryPolicy
  std::shared_ptr<HTTPTransport> HTTPClient;

  util::Error DoReq(const RequestMeta& req, const Target& result, const Target& failure,
                    ResponsePtr* response = nullptr) override;
};

using Option = std::function<void(APIClient&)>;

// Options that replace the strategy or the HTTP layer.
Option WithRetryPolicy(std::shared_ptr<RetryStrategy> policy);
Option WithHTTPClient(std::shared_ptr<HTTPTransport> client);

// Makes a client for `service` at `base_url` (a URL reference; nearly any
// text parses). On failure: "Provided base URL %v is not valid" wrapping the
// parser's error, and no client.
util::Error New(const std::string& service, const std::string& base_url,
                const std::vector<Option>& options, std::shared_ptr<APIClientImpl>* out);

}  // namespace apiclient

#endif  // QSR_APICLIENT_CLIENT_H_
