// The formatter walks the format once, copying literal text and filling each
// verb from the next argument. Verb/argument mismatches print
// "%!d(string=x)" markers instead of failing: a message must never crash the
// program that is trying to report something.
#include "util/format.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include "util/utf8.h"

namespace util {
namespace {

// Signed and unsigned values are read through different accessors, so a uint above the int64 range
// keeps its value. to_chars writes no terminator, hence the append up to r.ptr.
void AppendInt(std::string* out, const FormatArg& a) {
  char buf[32];
  auto r = a.kind() == FormatArg::Kind::kUint ? std::to_chars(buf, buf + sizeof buf, a.uint_value())
                                              : std::to_chars(buf, buf + sizeof buf, a.int_value());
  out->append(buf, r.ptr);
}

const char* KindName(const FormatArg& a) {
  switch (a.kind()) {
    case FormatArg::Kind::kText:
      return "string";
    case FormatArg::Kind::kInt:
      return "int";
    case FormatArg::Kind::kUint:
      return "uint";
    case FormatArg::Kind::kFloat:
      return a.is_float32() ? "float32" : "float64";
    case FormatArg::Kind::kBool:
      return "bool";
    case FormatArg::Kind::kError:
      return "error";
    case FormatArg::Kind::kDuration:
      return "duration";
  }
  return "?";
}

// The default form of a value (%v, and %s for non-text values).
void AppendDefault(std::string* out, const FormatArg& a) {
  switch (a.kind()) {
    case FormatArg::Kind::kText:
      out->append(a.text());
      break;
    case FormatArg::Kind::kInt:
    case FormatArg::Kind::kUint:
      AppendInt(out, a);
      break;
    case FormatArg::Kind::kFloat:
      out->append(FormatShortestFloat(a.float_value(), a.is_float32()));
      break;
    case FormatArg::Kind::kBool:
      // A bool argument is read through int_value, where nonzero means true.
      out->append(a.int_value() ? "true" : "false");
      break;
    case FormatArg::Kind::kError:
      out->append(a.error().message());
      break;
    case FormatArg::Kind::kDuration:
      out->append(FormatDuration(Duration(a.int_value())));
      break;
  }
}

// Shows the value in its default form, so the reader still sees it: %d given true writes
// "%!d(bool=true)".
void AppendBad(std::string* out, char verb, const FormatArg& a) {
  out->append("%!");
  out->push_back(verb);
  out->push_back('(');
  out->append(KindName(a));
  out->push_back('=');
  AppendDefault(out, a);
  out->push_back(')');
}

// With v = 1005000 and prec = 6 the whole part is 1 and the rest 5000; padded to "005000" and
// trimmed to "005", it gives "1.005".
void AppendFrac(std::string* out, uint64_t v, int prec) {
  // v holds the value scaled by 10^prec; writes "int[.frac]" without trailing zeros.
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  uint64_t ip = v / scale, fp = v % scale;
  out->append(std::to_string(ip));
  if (fp != 0) {
    std::string frac(prec, '0');
    // Filled from the last digit backwards, so the zeros already in frac remain as leading zeros.
    for (int i = prec - 1; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + fp % 10);
      fp /= 10;
    }
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out->push_back('.');
    out->append(frac);
  }
}

// Rejects control characters, the soft hyphen, line and paragraph separators, zero-width and
// text-direction marks, and the private use range U+E000 to U+F8FF, which would be invisible or
// misleading in a quoted text. Whatever is not listed counts as printable.
bool IsPrintable(uint32_t r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r >= 0x80 && r <= 0x9f) return false;
  if (r == 0xad || r == 0x2028 || r == 0x2029 || r == 0xfeff) return false;
  if (r >= 0x200b && r <= 0x200f) return false;
  if (r >= 0x202a && r <= 0x202e) return false;
  if (r >= 0x2060 && r <= 0x2064) return false;
  if (r >= 0xfff9 && r <= 0xfffb) return false;
  if (r == 0xfffe || r == 0xffff) return false;
  if (r >= 0xe000 && r <= 0xf8ff) return false;  // private use
  return true;
}

constexpr char kHexDigits[] = "0123456789abcdef";

// The escape %q writes for a rune that is not printable: the C escapes
// where there is one, else \x, \u or \U with its number.
void AppendRuneEscape(std::string* out, uint32_t r) {
  switch (r) {
    case '\a':
      *out += "\\a";
      break;
    case '\b':
      *out += "\\b";
      break;
    case '\f':
      *out += "\\f";
      break;
    case '\n':
      *out += "\\n";
      break;
    case '\r':
      *out += "\\r";
      break;
    case '\t':
      *out += "\\t";
      break;
    case '\v':
      *out += "\\v";
      break;
    default: {
      char buf[16];
      if (r < 0x80) {
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
      } else if (r < 0x10000) {
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
      } else {
        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
      }
      *out += buf;
    }
  }
}

// %f of `value`: six decimals, or `precision` of them when one is given.
void AppendFloat(std::string* out, int precision, double value) {
  if (precision == 1) {
    *out += FormatFixed1(value);
    return;
  }
  char buf[512];
  // A negative precision means the format gave none; "%.f" arrives here as 0 and prints no
  // decimals.
  if (precision < 0) {
    std::snprintf(buf, sizeof buf, "%f", value);
  } else {
    std::snprintf(buf, sizeof buf, "%.*f", precision, value);
  }
  *out += buf;
}

// What one verb writes for its argument `a`: its text, or %!verb(kind=value)
// when the verb does not fit the argument's kind. %w also keeps the first
// wrapped error in `wrapped`.
void AppendVerb(std::string* out, char verb, int precision, const FormatArg& a, Error* wrapped) {
  using K = FormatArg::Kind;
  switch (verb) {
    case 'v':
    case 's':
      AppendDefault(out, a);
      break;
    case 'w':
      if (a.kind() == K::kError) {
        out->append(a.error().message());
        // Later wrapped errors still add their text but do not replace the first. An empty error
        // leaves the slot empty, so a following one can fill it.
        if (wrapped && !*wrapped) *wrapped = a.error();
      } else {
        AppendBad(out, verb, a);
      }
      break;
    case 'd':
      // %d of a duration prints its bare count of nanoseconds, while %v prints units such as
      // "1.5ms".
      if (a.kind() == K::kInt || a.kind() == K::kUint) {
        AppendInt(out, a);
      } else if (a.kind() == K::kDuration) {
        *out += std::to_string(a.int_value());
      } else {
        AppendBad(out, verb, a);
      }
      break;
    case 'q':
      if (a.kind() == K::kText) {
        *out += Quote(a.text());
      } else if (a.kind() == K::kError) {
        *out += Quote(a.error().message());
      } else {
        AppendBad(out, verb, a);
      }
      break;
    case 'f':
      if (a.kind() == K::kFloat) {
        // Only %f uses the precision; the other verbs ignore it.
        AppendFloat(out, precision, a.float_value());
      } else {
        AppendBad(out, verb, a);
      }
      break;
    default:
      // An unknown verb still uses up its argument, so the verbs after it keep their own: %x given
      // 5 writes "%!x(int=5)".
      AppendBad(out, verb, a);
  }
}

}  // namespace

// Decodes one rune at a time and copies it, puts a backslash before it or escapes it. Printable
// runes beyond ASCII stay as their UTF-8 bytes.
std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    uint32_t r;
    size_t n = DecodeRune(text.substr(i), &r);
    if (n == 0) {  // a byte that is not valid UTF-8
      unsigned char b = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out.push_back(kHexDigits[b >> 4]);
      out.push_back(kHexDigits[b & 15]);
      // Stepping a single byte lets decoding pick up again at the next one, and without the step
      // the loop would never end.
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrintable(r)) {
      out.append(text.substr(i, n));
    } else {
      AppendRuneEscape(&out, r);
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

// Below a second the result has one unit, as in "1.5ms"; from a second up it is split into hours,
// minutes and seconds, so 5400 seconds give "1h30m0s".
std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negated as unsigned, because the smallest int64 has no positive counterpart and signed
  // negation would overflow.
  uint64_t u =
      neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (neg) out.push_back('-');
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      AppendFrac(&out, u, 0);
      out += "ns";
    } else if (u < 1000000ULL) {
      AppendFrac(&out, u, 3);
      out += "\xc2\xb5s";
    } else {
      AppendFrac(&out, u, 6);
      out += "ms";
    }
    return out;
  }
  uint64_t frac = u % 1000000000ULL;
  uint64_t secs = u / 1000000000ULL;
  uint64_t mins = secs / 60, hours = mins / 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Tests the total minutes, not the remainder, so an hour and five seconds keeps its zero
  // minutes: "1h0m5s".
  if (mins > 0) out += std::to_string(mins % 60) + "m";
  // Seconds and fraction are joined again in nanoseconds, so 2 s and 500000000 ns print as "2.5".
  AppendFrac(&out, (secs % 60) * 1000000000ULL + frac, 9);
  out += "s";
  return out;
}

// A tie such as 0.25 therefore gives "0.2". The largest double has 309 digits before the point,
// which fits the buffer.
std::string FormatFixed1(double value) {
  // glibc prints the exact binary value rounded to nearest, ties to even.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.1f", value);
  return buf;
}

// Writes the fewest digits that read back as the same value. The scientific form comes first
// because its exponent decides the layout: 123456 has exponent 5 and is printed in full, 1e21
// stays "1e+21".
std::string FormatShortestFloat(double value, bool float32) {
  char buf[64];
  // A float32 is narrowed first; as a double, the float nearest 0.1 would print as
  // 0.10000000149011612.
  std::to_chars_result r =
      float32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(value),
                              std::chars_format::scientific)
              : std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  // Infinity and NaN have to return before the search for 'e', since their texts have no exponent.
  if (sci == "inf") return "+Inf";
  if (sci == "-inf") return "-Inf";
  if (sci.find("nan") != std::string::npos) return "NaN";
  size_t e = sci.find('e');
  int exp = std::atoi(sci.c_str() + e + 1);
  if (exp < -4 || exp >= 21) {
    // d.ddde+XX with at least two exponent digits.
    std::string mant = sci.substr(0, e);
    char sign = exp < 0 ? '-' : '+';
    int ax = exp < 0 ? -exp : exp;
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", sign, ax);
    return mant + eb;
  }
  // Exponents from -4 to 20 reach this point, so the fixed form stays short enough for buf.
  r = float32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(value),
                              std::chars_format::fixed)
              : std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Each verb except %% takes the next argument in order, and arguments left over at the end are
// ignored. Problems in the format become markers in the text, so the caller always gets a string
// back.
std::string FormatArgs(std::string_view format, std::initializer_list<FormatArg> args,
                       Error* wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  const FormatArg* next = args.begin();
  size_t i = 0;
  while (i < format.size()) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    // A lone % at the end, as in "100%", gives "100%!(NOVERB)".
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // -1 marks a missing precision, which differs from the 0 that a dot without digits sets.
    int precision = -1;
    if (format[i] == '.') {
      ++i;
      precision = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        // Digits past any useful precision are read but not counted, so a
        // long run of them cannot overflow.
        if (precision < 10000) precision = precision * 10 + (format[i] - '0');
        ++i;
      }
      if (i >= format.size()) {
        out += "%!(NOVERB)";
        break;
      }
    }
    char verb = format[i++];
    // Handled before the argument check, so %% works with no arguments left and uses none up.
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    // With the single argument 3, "%d %d" gives "3 %!d(MISSING)".
    if (next == args.end()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    AppendVerb(&out, verb, precision, *next++, wrapped);
  }
  return out;
}

}  // namespace util
