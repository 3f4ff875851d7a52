// The parser splits the text the way RFC 3986 appendix B does (fragment at
// the first "#", scheme before the first ":" when it is a valid scheme,
// query at the first "?", authority after a leading "//") and then checks
// each component's characters.
#include "apiclient/url.h"

#include <cctype>
#include <vector>

#include "util/format.h"

namespace apiclient {
namespace {

// The cast keeps bytes above 0x7f non-negative: passing a negative int other than EOF to isxdigit
// is undefined, and char may be signed.
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsUnreserved(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool IsSubDelim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The text is quoted with its user info hidden: it may be a server's link
// or the configured address, and the error ends up in a log line.
util::Error ParseError(std::string_view text, const std::string& reason) {
  return util::Errorf("parse %q: %s", RedactUserInfo(text), reason);
}

// Checks that every "%" starts a two-digit hex escape.
util::Error CheckEscapes(std::string_view text, std::string_view part) {
  for (size_t i = 0; i < part.size(); ++i) {
    if (part[i] != '%') continue;
    // Two characters must follow the "%". For "x/%4" the sign is at index 2 of 4, so 2 + 2 >= 4
    // refuses it before the digits are read, and substr clamps the quoted text to "%4".
    if (i + 2 >= part.size() || !IsHex(part[i + 1]) || !IsHex(part[i + 2])) {
      std::string_view bad = part.substr(i, 3);
      return ParseError(text, util::Sprintf("invalid URL escape %q", bad));
    }
    // Steps over both digits, so the loop's own increment lands on the byte after the escape.
    i += 2;
  }
  return {};
}

// Fills the user, host and port of `out` as it goes, so a failure can leave it half set. ParseURL
// passes its own local URL for that reason. `text` is the whole input and serves only the error
// messages.
util::Error ParseAuthority(std::string_view text, std::string_view auth, URL* out) {
  // The last "@" ends the user info. In "a@b@h" the user part is then "a@b", and its inner "@"
  // fails the character check below.
  size_t at = auth.rfind('@');
  std::string_view hostport = auth;
  if (at != std::string_view::npos) {
    std::string_view user = auth.substr(0, at);
    for (char c : user) {
      if (!IsUnreserved(c) && !IsSubDelim(c) && c != ':' && c != '%')
        return ParseError(text, "invalid userinfo");
    }
    if (util::Error err = CheckEscapes(text, user)) return err;
    out->HasUser = true;
    out->User = std::string(user);
    hostport = auth.substr(at + 1);
  }
  std::string_view host = hostport;
  std::string_view port;
  bool has_port = false;
  // A bracketed literal holds colons of its own, so the port is looked for only after the "]".
  // "[::1]:8443" gives the host "[::1]" and the remainder ":8443".
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return ParseError(text, "missing ']' in host");
    host = hostport.substr(0, close + 1);
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':')
        return ParseError(text, util::Sprintf("invalid port %q after host", after));
      port = after.substr(1);
      has_port = true;
    }
    // The host holds at least "[" and "]" here, so size() - 2 cannot wrap around; for "[]" the
    // loop has nothing to check.
    for (char c : host.substr(1, host.size() - 2)) {
      if (!IsHex(c) && c != ':' && c != '.' && !IsUnreserved(c) && !IsSubDelim(c) && c != '%')
        return ParseError(text,
                          util::Sprintf("invalid character %q in host name", std::string(1, c)));
    }
  } else {
    // Only the last colon separates the port. "h:1:2" leaves "h:1" as the host, and the loop below
    // refuses its colon.
    size_t colon = hostport.rfind(':');
    if (colon != std::string_view::npos) {
      host = hostport.substr(0, colon);
      port = hostport.substr(colon + 1);
      has_port = true;
    }
    for (char c : host) {
      // Letters, digits, "-", ".", "_", "~", sub-delimiters and escapes; bytes
      // above 0x7f pass too, for internationalised names written as UTF-8.
      if (!IsUnreserved(c) && !IsSubDelim(c) && c != '%' && static_cast<unsigned char>(c) < 0x80)
        return ParseError(text,
                          util::Sprintf("invalid character %q in host name", std::string(1, c)));
    }
    if (util::Error err = CheckEscapes(text, host)) return err;
  }
  // A colon with nothing after it passes and leaves Port empty, which AuthorityString writes
  // without the colon.
  if (has_port) {
    for (char c : port) {
      if (!IsDigit(c))
        return ParseError(text,
                          util::Sprintf("invalid port %q after host", ":" + std::string(port)));
    }
  }
  out->Host = std::string(host);
  out->Port = std::string(port);
  return {};
}

// Percent-encodes every byte of `s` for which `keep` is false (a "%" is
// kept: escapes were checked when parsing).
template <class Keep>
void AppendEscaped(std::string* out, std::string_view s, Keep keep) {
  static const char kHex[] = "0123456789ABCDEF";
  for (char c : s) {
    if (c == '%' || keep(c)) {
      out->push_back(c);
    } else {
      // Working on the unsigned value keeps both table indexes within 0 to 15. Byte 0xC3 gives 12
      // and 3, written as "%C3".
      unsigned char b = static_cast<unsigned char>(c);
      out->push_back('%');
      out->push_back(kHex[b >> 4]);
      out->push_back(kHex[b & 15]);
    }
  }
}

// "?" and "#" are absent, so one held in Path is sent as an escape and cannot begin a query or
// fragment. Unlike QueryChar, this set also leaves out "[" and "]".
bool PathChar(char c) {
  return IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '@' || c == '/';
}
// In a query every printable ASCII byte passes except those that can never
// appear in a URL; "[" and "]" are kept as senders commonly write them.
bool QueryChar(char c) {
  unsigned char b = static_cast<unsigned char>(c);
  if (b <= 0x20 || b >= 0x7f) return false;
  switch (c) {
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
      return false;
    default:
      return true;
  }
}

std::string AuthorityString(const URL& u, bool redact) {
  std::string out;
  if (u.HasUser) {
    // A token is often given as the user name alone, so the whole user
    // information is hidden, not only a password.
    out += redact ? std::string("xxxxx") : u.User;
    out += '@';
  }
  out += u.Host;
  if (!u.Port.empty()) out += ":" + u.Port;
  return out;
}

std::string Wire(const URL& u, bool redact) {
  std::string out;
  if (!u.Scheme.empty()) out += u.Scheme + ":";
  // A URL filled in by hand may have a Host without HasAuthority being set; it still gets its
  // "//".
  if (u.HasAuthority || !u.Host.empty()) out += "//" + AuthorityString(u, redact);
  if (u.Path.empty()) {
    out += '/';
  } else {
    // Without this slash the host "h.test" and the path "x" would run together as "h.testx".
    if (u.Path.front() != '/' && (u.HasAuthority || !u.Host.empty())) out += '/';
    AppendEscaped(&out, u.Path, PathChar);
  }
  if (u.HasQuery) {
    out += '?';
    AppendEscaped(&out, u.RawQuery, QueryChar);
  }
  return out;
}

}  // namespace

// Works on a local URL and moves it to `out` only at the end, so a failed parse leaves the
// caller's value untouched. The components are cut off in a fixed order, each step shortening
// `rest` until only the path remains.
util::Error ParseURL(std::string_view text, URL* out) {
  for (char c : text) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return ParseError(text, "invalid control character in URL");
  }
  URL u;
  std::string_view rest = text;
  // The fragment goes first because it may itself contain "?", "/" or ":", which the later
  // searches would otherwise take for delimiters.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.HasFragment = true;
    u.Fragment = std::string(rest.substr(hash + 1));
    if (util::Error err = CheckEscapes(text, u.Fragment)) return err;
    rest = rest.substr(0, hash);
  }

  // Scheme: a letter, then letters, digits, "+", "-", "." up to a ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      // A scheme cannot begin with a digit or a sign. "1a:b" therefore leaves the loop without a
      // scheme and is refused later by the check on the first path segment.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return ParseError(text, "missing protocol scheme");
      u.Scheme = Lower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }

  // Cutting the query before the authority is read lets "//h.test?x" end its host at the "?". The
  // query is stored without the escape check that the path and fragment get, so "x?a=%zz" parses.
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.HasQuery = true;
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view auth = rest.substr(0, slash);
    // With no slash the authority takes all the remaining text and the path stays empty, as in
    // "//h.test".
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    u.HasAuthority = true;
    if (util::Error err = ParseAuthority(text, auth, &u)) return err;
  } else if (u.Scheme.empty()) {
    // Only the text before the first "/" counts, so "./a:b" is accepted while "1a:b" is not.
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos)
      return ParseError(text, "first path segment in URL cannot contain colon");
  }
  if (util::Error err = CheckEscapes(text, rest)) return err;
  u.Path = std::string(rest);
  *out = std::move(u);
  return {};
}

std::string RemoveDotSegments(std::string_view path) {
  // Segments are kept with their leading "/" as in the RFC's output buffer.
  std::vector<std::string_view> out;
  // Each pass either drops a dot segment or moves one segment to `out`. For "/a/b/c/./../../g",
  // `out` grows to "/a", "/b", "/c", the two ".." pop "/c" and "/b", and "/g" is added, giving
  // "/a/g".
  std::string_view in = path;
  while (!in.empty()) {
    if (in.substr(0, 3) == "../") {
      in.remove_prefix(3);
    } else if (in.substr(0, 2) == "./") {
      in.remove_prefix(2);
    } else if (in.substr(0, 3) == "/./") {
      // Removes two of the three characters, because the second "/" has to begin the next segment.
      // The "/../" case keeps its last "/" the same way.
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.substr(0, 4) == "/../") {
      in.remove_prefix(3);
      // At the root there is nothing left to pop, so "/../x" becomes "/x".
      if (!out.empty()) out.pop_back();
    } else if (in == "/..") {
      in = "/";
      if (!out.empty()) out.pop_back();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search starts past a leading "/", which would otherwise be found as the segment's own
      // end and stall the loop. An empty segment survives: "/c//d" is stored as "/c", "/" and
      // "/d".
      size_t start = in.front() == '/' ? 1 : 0;
      size_t next = in.find('/', start);
      if (next == std::string_view::npos) next = in.size();
      out.push_back(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  std::string result;
  for (std::string_view s : out) result += s;
  return result;
}

// Takes the components from the reference down to the first level it supplies, and the levels
// above from the base. A reference with a scheme uses nothing of the base, one with "//" takes
// only the scheme, and the rest inherit the authority, user info included.
URL ResolveReference(const URL& base, const URL& ref) {
  URL t;
  if (!ref.Scheme.empty()) {
    t = ref;
    t.Path = RemoveDotSegments(ref.Path);
  } else {
    if (ref.HasAuthority) {
      t = ref;
      t.Path = RemoveDotSegments(ref.Path);
    } else {
      t.HasAuthority = base.HasAuthority;
      t.HasUser = base.HasUser;
      t.User = base.User;
      t.Host = base.Host;
      t.Port = base.Port;
      if (ref.Path.empty()) {
        t.Path = base.Path;
      } else if (ref.Path.front() == '/') {
        t.Path = RemoveDotSegments(ref.Path);
      } else {
        // Merge (RFC 3986 section 5.2.3).
        std::string merged;
        if ((base.HasAuthority || !base.Host.empty()) && base.Path.empty()) {
          merged = "/" + ref.Path;
        } else {
          // Drops whatever follows the base path's last slash: "/b/c" merged with "x" gives
          // "/b/x". A base path without a slash is replaced whole.
          size_t slash = base.Path.rfind('/');
          merged = (slash == std::string::npos ? "" : base.Path.substr(0, slash + 1)) + ref.Path;
        }
        t.Path = RemoveDotSegments(merged);
      }
      t.HasQuery = ref.HasQuery;
      t.RawQuery = ref.RawQuery;
    }
    // Has to follow the branches above, since copying a "//" reference also copies its empty
    // scheme.
    t.Scheme = base.Scheme;
  }
  t.HasFragment = ref.HasFragment;
  t.Fragment = ref.Fragment;
  // A path can still be relative here: "https:x/y" has a scheme but no authority, and its path
  // "x/y" becomes "/x/y".
  if (!t.Path.empty() && t.Path.front() != '/') t.Path.insert(0, "/");
  return t;
}

std::string Origin(const URL& url) {
  if (url.Scheme.empty() || url.Host.empty()) return "";
  // Leading zeros are dropped so that "0443" matches the default port 443. The loop below keeps
  // the last digit, so "0" stays "0".
  std::string port = url.Port;
  while (port.size() > 1 && port.front() == '0') port.erase(0, 1);
  if ((url.Scheme == "http" && port == "80") || (url.Scheme == "https" && port == "443"))
    port.clear();
  std::string out = url.Scheme + "://" + Lower(url.Host);
  if (!port.empty()) out += ":" + port;
  return out;
}

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) out += Scheme + ":";
  if (HasAuthority) out += "//" + AuthorityString(*this, false);
  out += Path;
  if (HasQuery) out += "?" + RawQuery;
  if (HasFragment) out += "#" + Fragment;
  return out;
}

std::string URL::WireString() const { return Wire(*this, false); }
std::string URL::Redacted() const { return Wire(*this, true); }

std::string RedactUserInfo(std::string_view text) {
  size_t slashes = text.find("//");
  if (slashes == std::string_view::npos) return std::string(text);
  size_t start = slashes + 2;
  size_t end = text.find_first_of("/?#", start);
  std::string_view authority =
      text.substr(start, end == std::string_view::npos ? end : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start));
  out += "xxxxx";
  out += text.substr(start + at);
  return out;
}

}  // namespace apiclient
