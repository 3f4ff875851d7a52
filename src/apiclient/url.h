// URL references (RFC 3986): parsing, resolving against a base URL
// (section 5.2), the origin of an absolute URL, and the text to send.
//
// A reference keeps its components as written (percent escapes are checked,
// not decoded), so a path or query goes out byte for byte. Parsing is
// lenient in the way relative references need: nearly any text is a valid
// reference, and only control characters, bad percent escapes, a bad port,
// a bad host character, a leading ":" and a colon in the first segment of a
// scheme-less path are refused.
#ifndef QSR_APICLIENT_URL_H_
#define QSR_APICLIENT_URL_H_

#include <string>
#include <string_view>

#include "util/error.h"

namespace apiclient {

struct URL {
  std::string Scheme;         // lower case; empty for a relative reference
  bool HasAuthority = false;  // "//" was written
  bool HasUser = false;       // "@" was written in the authority
  std::string User;           // user info as written, without the "@"
  std::string Host;           // as written; an IPv6 literal keeps its brackets
  std::string Port;           // digits, or empty
  std::string Path;           // as written (escapes kept)
  bool HasQuery = false;      // "?" was written
  std::string RawQuery;       // after "?", as written
  bool HasFragment = false;
  std::string Fragment;

  bool IsAbsolute() const { return !Scheme.empty(); }

  // The reference as text, with the components as stored.
  std::string String() const;
  // The URL to send: without fragment, an empty path as "/", and bytes that
  // may not appear in a path or query percent-encoded (a space, non-ASCII
  // bytes, and so on); everything else exactly as stored.
  std::string WireString() const;
  // WireString() with the whole user info replaced by "xxxxx"
  // ("https://xxxxx@host/..."), for messages.
  std::string Redacted() const;
};

// `text`, a URL that need not parse, with the user info of its authority
// (everything between "//" and the last "@" before the path) replaced by
// "xxxxx", for messages.
std::string RedactUserInfo(std::string_view text);

// Parses `text` as a URL reference. Errors read `parse "<text>": <reason>`,
// the text with its user info hidden as RedactUserInfo hides it.
util::Error ParseURL(std::string_view text, URL* out);

// Resolves `ref` against `base` (RFC 3986 section 5.2.2). The result's
// path, when not empty, begins with "/". The query is always the
// reference's own, the fragment too.
URL ResolveReference(const URL& base, const URL& ref);

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(std::string_view path);

// "scheme://host[:port]" with the scheme and host in lower case and the
// port left out when it is the scheme's default (80 for http, 443 for
// https). Empty for a URL without scheme or host.
std::string Origin(const URL& url);

}  // namespace apiclient

#endif  // QSR_APICLIENT_URL_H_
