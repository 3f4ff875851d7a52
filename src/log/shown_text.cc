#include "log/shown_text.h"

#include <algorithm>
#include <cstdint>

#include "util/utf8.h"

namespace logging {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// An ASCII byte shown as an escape.
bool IsAsciiControl(unsigned char b) { return (b < 0x20 && b != '\t') || b == 0x7f; }

// Whether a byte may start something ShownText changes: an ASCII control,
// or any byte past ASCII (a character or a stray byte to look at).
bool MayNeedEscape(char c) {
  auto b = static_cast<unsigned char>(c);
  return IsAsciiControl(b) || b >= 0x80;
}

// A character past ASCII shown as an escape.
bool IsHiddenRune(uint32_t rune) {
  return (rune >= 0x80 && rune <= 0x9f) || rune == 0x2028 || rune == 0x2029 ||
         (rune >= 0x202a && rune <= 0x202e) || (rune >= 0x2066 && rune <= 0x2069);
}

void AppendByteEscape(std::string* out, unsigned char b) {
  *out += "\\x";
  out->push_back(kHex[b >> 4]);
  out->push_back(kHex[b & 0xf]);
}

void AppendRuneEscape(std::string* out, uint32_t rune) {
  *out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out->push_back(kHex[(rune >> shift) & 0xf]);
}

}  // namespace

std::string ShownText(std::string_view text) {
  bool final_newline = !text.empty() && text.back() == '\n';
  std::string_view body = final_newline ? text.substr(0, text.size() - 1) : text;
  if (std::none_of(body.begin(), body.end(), MayNeedEscape)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < body.size();) {
    auto b = static_cast<unsigned char>(body[i]);
    if (b < 0x80) {
      if (!IsAsciiControl(b)) {
        out.push_back(body[i]);
      } else if (b == '\n') {
        out += "\\n";
      } else if (b == '\r') {
        out += "\\r";
      } else {
        AppendByteEscape(&out, b);
      }
      ++i;
      continue;
    }
    uint32_t rune = 0;
    size_t n = util::DecodeRune(body.substr(i), &rune);
    if (n == 0) {
      // A byte outside any valid character.
      if (b <= 0x9f) {
        AppendByteEscape(&out, b);
      } else {
        out.push_back(body[i]);
      }
      ++i;
    } else if (IsHiddenRune(rune)) {
      AppendRuneEscape(&out, rune);
      i += n;
    } else {
      out.append(body.substr(i, n));
      i += n;
    }
  }
  if (final_newline) out.push_back('\n');
  return out;
}

}  // namespace logging
