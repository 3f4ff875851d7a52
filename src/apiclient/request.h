// Building the HTTP request that DoReq sends from a RequestMeta: the URL
// (path joined onto the base path, resolved against the base URL, query
// parameters merged), the header lines, and the encoded body. Every check
// here runs before anything is sent.
#ifndef QSR_APICLIENT_REQUEST_H_
#define QSR_APICLIENT_REQUEST_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apiclient/client.h"
#include "apiclient/url.h"
#include "util/error.h"

namespace apiclient {

struct BuiltRequest {
  std::string Method;
  URL Target;
  std::vector<std::pair<std::string, std::string>> Header;
};

// "content-type" -> "Content-Type": the first letter and each letter after
// "-" upper case, every other letter lower case.
std::string CanonicalHeaderKey(std::string_view name);

// The URL, method and header lines for `req` against `base`. Refuses a
// header value holding CR, LF or NUL, a header name that is not a token,
// and an Authorization header bound for another origin than the base URL's.
util::Error buildRequest(const URL& base, const RequestMeta& req, BuiltRequest* out);

// Encodes BodyContent by MediaType (exact text) with the encoder tables.
util::Error encodeReqBody(const RequestMeta& req, std::string* out);

}  // namespace apiclient

#endif  // QSR_APICLIENT_REQUEST_H_
