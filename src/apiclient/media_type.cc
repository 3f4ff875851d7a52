/*
 * Checks a media type with its parameters and reduces it to the lower-case type and subtype. The
 * value is cut at its first semicolon: the head must be exactly token, slash, token, and the tail
 * is consumed one parameter at a time until nothing is left. The helpers shorten a string_view
 * from the front, so what it still holds is what remains to be parsed. Parameters are checked for
 * form only, then discarded.
 */
#include "apiclient/media_type.h"

#include <cctype>

#include "util/strings.h"

namespace apiclient {
namespace {

bool IsTokenChar(char c) {
  unsigned char b = static_cast<unsigned char>(c);
  if (b <= 0x20 || b >= 0x7f) return false;
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
      return false;
    default:
      return true;
  }
}

// The white space that may stand around tokens and separators.
constexpr std::string_view kSpace = " \t";

// Splits off the leading token of *s.
std::string_view ConsumeToken(std::string_view* s) {
  size_t n = 0;
  while (n < s->size() && IsTokenChar((*s)[n])) ++n;
  std::string_view token = s->substr(0, n);
  s->remove_prefix(n);
  return token;
}

// Consumes "; key=value" where value is a token or a quoted string.
bool ConsumeParam(std::string_view* s) {
  // Works on a copy, so on failure *s stays as it was and the caller can still see whether only a
  // semicolon was left.
  std::string_view rest = util::TrimLeft(*s, kSpace);
  if (rest.empty() || rest.front() != ';') return false;
  rest = util::TrimLeft(rest.substr(1), kSpace);
  if (ConsumeToken(&rest).empty()) return false;
  rest = util::TrimLeft(rest, kSpace);
  if (rest.empty() || rest.front() != '=') return false;
  rest = util::TrimLeft(rest.substr(1), kSpace);
  if (!rest.empty() && rest.front() == '"') {
    size_t i = 1;
    for (; i < rest.size() && rest[i] != '"'; ++i) {
      // Steps over the escaped character, so an escaped quote does not close the string; a
      // backslash at the very end pushes i past the size and fails below.
      if (rest[i] == '\\') ++i;
    }
    if (i >= rest.size()) return false;
    rest.remove_prefix(i + 1);
  } else if (ConsumeToken(&rest).empty()) {
    return false;
  }
  *s = rest;
  return true;
}

}  // namespace

util::Error ParseMediaType(std::string_view value, std::string* media_type) {
  size_t semi = value.find(';');
  std::string_view head = util::Trim(value.substr(0, semi), kSpace);
  std::string_view params =
      semi == std::string_view::npos ? std::string_view() : value.substr(semi);

  std::string_view rest = head;
  std::string_view type = ConsumeToken(&rest);
  if (type.empty()) return util::Error::New("mime: no media type");
  if (rest.empty() || rest.front() != '/')
    return util::Error::New("mime: expected slash after first token");
  rest.remove_prefix(1);
  std::string_view subtype = ConsumeToken(&rest);
  if (subtype.empty()) return util::Error::New("mime: expected token after slash");
  if (!rest.empty()) return util::Error::New("mime: unexpected content after media subtype");

  while (true) {
    params = util::TrimLeft(params, kSpace);
    if (params.empty()) break;
    if (!ConsumeParam(&params)) {
      if (util::Trim(params, kSpace) == ";") break;  // a trailing semicolon
      return util::Error::New("mime: invalid media parameter");
    }
  }

  // By now head is exactly type, slash and subtype. The output is written last, so a failure
  // leaves *media_type untouched.
  std::string out(head);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  *media_type = std::move(out);
  return {};
}

}  // namespace apiclient
