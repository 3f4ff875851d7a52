/*
 * Decodes and encodes UTF-8 by hand and builds validation, repair, case mapping and space trimming
 * on top. DecodeRune is the one judge of which multi-byte sequences are well formed: it returns
 * the length of the first rune, or 0, and its callers then decide whether to stop, replace the
 * byte or keep it. Case mapping turns one rune into one rune by ranges written in the code,
 * independent of the locale.
 */
#include "util/utf8.h"

namespace util {

// On a return of 0 *rune is left unset, so callers must test the length before they read it.
size_t DecodeRune(std::string_view s, uint32_t* rune) {
  if (s.empty()) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  unsigned char b0 = p[0];
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  }
  size_t n;
  uint32_t r, min;
  // 0xc0 and 0xc1 could start nothing but overlong forms of ASCII, so they fall through to the 0
  // return.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    n = 2;
    r = b0 & 0x1f;
    min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 3;
    r = b0 & 0x0f;
    min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    n = 4;
    r = b0 & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xc0) != 0x80) return 0;
    r = (r << 6) | (p[i] & 0x3f);
  }
  // Rejects overlong forms, values past the Unicode range and surrogates: e0 80 80 decodes to 0,
  // below its min of 0x800.
  if (r < min || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return 0;
  *rune = r;
  return n;
}

// A value that UTF-8 cannot carry is written as U+FFFD. For 0x20ac the three-byte branch gives e2
// 82 ac.
void AppendRune(std::string* out, uint32_t r) {
  if (r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) r = 0xfffd;
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xc0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xe0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else {
    out->push_back(static_cast<char>(0xf0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3f)));
  }
}

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    uint32_t r;
    size_t n = DecodeRune(s.substr(i), &r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string RepairUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    uint32_t r;
    size_t n = DecodeRune(s.substr(i), &r);
    if (n == 0) {
      // Each bad byte is replaced on its own, three bytes for one: a cut-off e2 82 at the end
      // becomes two U+FFFD.
      out += "\xef\xbf\xbd";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

namespace {

uint32_t LowerRune(uint32_t r) {
  if (r >= 'A' && r <= 'Z') return r + 32;
  if (r < 0x80) return r;
  if ((r >= 0xc0 && r <= 0xde && r != 0xd7)) return r + 32;
  if (r == 0x178) return 0xff;
  if (r >= 0x100 && r <= 0x17f) {
    if (r == 0x130) return 'i';
    // In these two spans the capital is the odd code of each pair; in the other pairs of this
    // block it is the even one.
    if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17e)) return (r % 2 == 1) ? r + 1 : r;
    if (r == 0x131 || r == 0x138 || r == 0x149 || r == 0x17f) return r;
    return (r % 2 == 0) ? r + 1 : r;
  }
  if (r >= 0x391 && r <= 0x3a9 && r != 0x3a2) return r + 32;
  if (r >= 0x410 && r <= 0x42f) return r + 32;
  if (r >= 0x400 && r <= 0x40f) return r + 80;
  return r;
}

uint32_t UpperRune(uint32_t r) {
  if (r >= 'a' && r <= 'z') return r - 32;
  if (r < 0x80) return r;
  if (r == 0xb5) return 0x39c;  // micro sign upper-cases to Greek capital mu
  if ((r >= 0xe0 && r <= 0xfe && r != 0xf7)) return r - 32;
  if (r == 0xff) return 0x178;
  if (r >= 0x100 && r <= 0x17f) {
    if (r == 0x131) return 'I';
    if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17e)) return (r % 2 == 0) ? r - 1 : r;
    if (r == 0x130 || r == 0x138 || r == 0x149) return r;
    if (r == 0x17f) return 'S';
    return (r % 2 == 1) ? r - 1 : r;
  }
  // Final sigma has to be caught before the range below: subtracting 32 would give 0x3a2, which is
  // unassigned.
  if (r == 0x3c2) return 0x3a3;
  if (r >= 0x3b1 && r <= 0x3c9) return r - 32;
  if (r >= 0x430 && r <= 0x44f) return r - 32;
  if (r >= 0x450 && r <= 0x45f) return r - 80;
  return r;
}

template <class F>
std::string MapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    uint32_t r;
    size_t n = DecodeRune(s.substr(i), &r);
    if (n == 0) {  // keep bad bytes as they are
      out.push_back(s[i++]);
      continue;
    }
    AppendRune(&out, f(r));
    i += n;
  }
  return out;
}

}  // namespace

std::string ToLowerUnicode(std::string_view s) { return MapRunes(s, LowerRune); }
std::string ToUpperUnicode(std::string_view s) { return MapRunes(s, UpperRune); }

bool IsUnicodeSpace(uint32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  uint32_t r;
  while (!s.empty()) {
    size_t n = DecodeRune(s, &r);
    if (n == 0 || !IsUnicodeSpace(r)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Step back to the start of the last rune (at most four bytes).
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    size_t n = DecodeRune(s.substr(start), &r);
    // A rune that ends before the text does means stray continuation bytes: for an a followed by
    // 0x80 the step back reaches the a, n is 1, and 0 + 1 is not the size 2, so trimming stops.
    if (n == 0 || start + n != s.size() || !IsUnicodeSpace(r)) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace util
