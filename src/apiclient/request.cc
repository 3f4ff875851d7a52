/*
 * Turns a RequestMeta into the parts of an HTTP request, with the body encoded apart from the
 * rest. buildRequest settles the target first, since the query merge and the credentials check
 * both work on the resolved URL, then gathers the headers, and fills the result once the checks
 * have passed. The header checks keep a name or value from breaking out of its line.
 */
#include "apiclient/request.h"

#include <cctype>

#include "apiclient/body.h"
#include "apiclient/codecs.h"
#include "apiclient/query.h"
#include "util/format.h"
#include "util/path.h"
#include "util/strings.h"

namespace apiclient {
namespace {

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!IsTokenChar(c)) return false;
  return true;
}

// The length 3 is spelled out because a view made from the bare literal would stop at its NUL and
// leave that byte unchecked.
bool ValidHeaderValue(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Adds the QueryParams pairs to the query written in the path.
void MergeQuery(const RequestMeta& req, URL* url) {
  // The path's pairs come first and the sort is stable, so b=2&a=1 with a parameter a of 0 becomes
  // a=1&a=0&b=2. Pairs in the path that do not decode are lost here.
  QueryPairs pairs = ParseQuery(url->RawQuery);
  for (const auto& [key, value] : req.QueryParams) {
    if (const auto* text = std::get_if<std::string>(&value)) {
      pairs.emplace_back(key, *text);
    } else if (const auto* list = std::get_if<std::vector<std::string>>(&value)) {
      for (const std::string& v : *list) pairs.emplace_back(key, v);
    }
    // Values of other kinds add nothing.
  }
  url->RawQuery = EncodeForm(std::move(pairs));
  // Empty lists and values of other kinds can leave no pairs at all, and then the URL is marked as
  // having no query.
  url->HasQuery = !url->RawQuery.empty();
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

util::Error buildRequest(const URL& base, const RequestMeta& req, BuiltRequest* out) {
  URL ref;
  if (util::Error err = ParseURL(req.Path, &ref))
    return util::Wrapf(err, "%s: provided URL path %v is not valid", req.Description,
                       RedactUserInfo(req.Path));
  // Joined before resolving, because resolving a path that starts with a slash would by itself
  // replace the base path.
  ref.Path = util::JoinPath({base.Path, ref.Path});
  URL target = ResolveReference(base, ref);

  std::string method = req.Method.empty() ? "GET" : req.Method;
  if (!IsToken(method)) return util::Errorf("invalid method %q", method);

  // Without parameters the query is not passed through the merge, so it is neither sorted nor
  // escaped anew here.
  if (!req.QueryParams.empty()) MergeQuery(req, &target);

  std::vector<std::pair<std::string, std::string>> header;
  if (!req.MediaType.empty()) {
    if (!ValidHeaderValue(req.MediaType))
      return util::Errorf("%s: invalid value for header %q", req.Description, "Content-Type");
    header.emplace_back("Content-Type", req.MediaType);
  }
  for (const std::string& accept : req.AcceptContentTypes) {
    if (!ValidHeaderValue(accept))
      return util::Errorf("%s: invalid value for header %q", req.Description, "Accept");
    header.emplace_back("Accept", accept);
  }
  bool has_authorization = false;
  for (const auto& [name, value] : req.Headers) {
    if (!IsToken(name))
      return util::Errorf("%s: invalid header field name %q", req.Description, name);
    std::string key = CanonicalHeaderKey(name);
    if (!ValidHeaderValue(value))
      return util::Errorf("%s: invalid value for header %q", req.Description, key);
    // Looked at before key is moved into the list on the next line.
    if (util::EqualFoldAscii(key, "Authorization")) has_authorization = true;
    header.emplace_back(std::move(key), value);
  }

  // Credentials go only to the configured server. (Redirects to another
  // host drop the header in the transport.) An absolute target without a
  // host counts as another server: libcurl reads "https:/evil.test/x" as
  // a request to evil.test.
  if (has_authorization) {
    // The target is judged after resolving, so an absolute URL given in req.Path is compared by
    // where it leads.
    std::string to = Origin(target);
    std::string configured = Origin(base);
    if ((!to.empty() || target.IsAbsolute()) && to != configured)
      return util::Errorf(
          "%s: refusing to send credentials to %s, which is not the configured server %s",
          req.Description, to.empty() ? target.Redacted() : to, configured);
  }

  // The checks are behind us here, so a refused request leaves out untouched.
  out->Method = std::move(method);
  out->Target = std::move(target);
  out->Header = std::move(header);
  return {};
}

util::Error encodeReqBody(const RequestMeta& req, std::string* out) {
  util::Error err;
  const auto& encoders = requestBodyEncoders();
  // The whole text is the key, so a type with a parameter such as charset matches only an entry
  // spelled the same. BodyContent is dereferenced once an encoder is found, so it has to be set by
  // then.
  auto it = encoders.find(req.MediaType);
  if (it == encoders.end()) {
    err = util::Errorf("Encoder not found for media type %s", req.MediaType);
  } else if (util::Error enc = it->second->Encode(*req.BodyContent, out)) {
    err = util::Wrapf(enc, "Error encoding data for request");
  }
  // A missing encoder and a failed one both pass here, so either error names the request.
  if (err) return util::Wrapf(err, "%v: error encoding data for request", req.Description);
  return {};
}

}  // namespace apiclient
