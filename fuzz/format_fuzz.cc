// The message formatter. The input is split at NUL bytes: the first piece
// is the format, each later piece one argument whose first byte picks its
// kind (text, integer, unsigned, number, 32-bit number, flag, error,
// duration, by the byte's value modulo 8) and whose other bytes give its
// value. Besides filling the format
// as given, each argument goes through the verbs that messages use with it:
// %q must give text that reads back to the original, %v of a number the
// shortest text that reads back to the same number, %.1f what the C library
// prints, and %w must hand back the error it printed.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "util/error.h"
#include "util/format.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace {

// Reads back a double-quoted text with the escapes %q writes. False when
// the text is not of that form.
bool Unquote(std::string_view q, std::string* out) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return false;
  q = q.substr(1, q.size() - 2);
  for (size_t i = 0; i < q.size(); ++i) {
    char c = q[i];
    if (c == '"') return false;
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    if (c != '\\') {
      out->push_back(c);
      continue;
    }
    if (++i >= q.size()) return false;
    char e = q[i];
    size_t digits = 0;
    switch (e) {
      case '\\':
        out->push_back('\\');
        continue;
      case '"':
        out->push_back('"');
        continue;
      case 'a':
        out->push_back('\a');
        continue;
      case 'b':
        out->push_back('\b');
        continue;
      case 'f':
        out->push_back('\f');
        continue;
      case 'n':
        out->push_back('\n');
        continue;
      case 'r':
        out->push_back('\r');
        continue;
      case 't':
        out->push_back('\t');
        continue;
      case 'v':
        out->push_back('\v');
        continue;
      case 'x':
        digits = 2;
        break;
      case 'u':
        digits = 4;
        break;
      case 'U':
        digits = 8;
        break;
      default:
        return false;
    }
    uint32_t v = 0;
    for (size_t k = 1; k <= digits; ++k) {
      if (i + k >= q.size()) return false;
      int h = util::HexDigitValue(q[i + k]);
      if (h < 0) return false;
      v = v * 16 + static_cast<uint32_t>(h);
    }
    i += digits;
    if (e == 'x')
      out->push_back(static_cast<char>(v));
    else
      util::AppendRune(out, v);
  }
  return true;
}

// Numbers are given as text ("-42", "0.05", "1e300", "nan") so that seeds
// stay readable and NUL bytes keep separating the arguments.
int64_t IntOf(const std::string& t) { return std::strtoll(t.c_str(), nullptr, 0); }
uint64_t UintOf(const std::string& t) { return std::strtoull(t.c_str(), nullptr, 0); }
double DoubleOf(const std::string& t) { return std::strtod(t.c_str(), nullptr); }
float FloatOf(const std::string& t) { return std::strtof(t.c_str(), nullptr); }

// An argument and the storage it refers to.
struct Arg {
  std::string text;
  util::Error error;
  int kind = 0;
};

util::FormatArg ToFormatArg(const Arg& a) {
  switch (a.kind) {
    case 1:
      return util::FormatArg(IntOf(a.text));
    case 2:
      return util::FormatArg(UintOf(a.text));
    case 3:
      return util::FormatArg(DoubleOf(a.text));
    case 4:
      return util::FormatArg(FloatOf(a.text));
    case 5:
      return util::FormatArg(a.text == "true");
    case 6:
      return util::FormatArg(a.error);
    case 7:
      return util::FormatArg(std::chrono::nanoseconds(IntOf(a.text)));
    default:
      return util::FormatArg(a.text);
  }
}

void CheckQuote(std::string_view text) {
  std::string q = util::Quote(text);
  fuzz::Check(util::Sprintf("%q", text) == q, "%q is Quote");
  fuzz::Check(util::RepairUtf8(q) == q, "quoted text is valid UTF-8", q);
  std::string back;
  fuzz::Check(Unquote(q, &back), "quoted text has the escaped form", q);
  fuzz::Check(back == text, "quoted text reads back to the original", q);
}

void CheckNumber(double v, bool float32) {
  std::string s =
      util::Sprintf("%v", float32 ? util::FormatArg(static_cast<float>(v)) : util::FormatArg(v));
  fuzz::Check(s == util::FormatShortestFloat(v, float32), "%v of a number is its shortest form");
  if (std::isnan(v)) {
    fuzz::Check(s == "NaN", "NaN prints as NaN", s);
    return;
  }
  if (float32 ? std::isinf(static_cast<float>(v)) : std::isinf(v)) {
    fuzz::Check(s == "+Inf" || s == "-Inf", "infinities print with their sign", s);
    return;
  }
  if (float32) {
    fuzz::Check(std::strtof(s.c_str(), nullptr) == static_cast<float>(v),
                "the shortest form reads back", s);
  } else {
    fuzz::Check(std::strtod(s.c_str(), nullptr) == v, "the shortest form reads back", s);
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    fuzz::Check(util::Sprintf("%.1f", v) == buf, "%.1f rounds as the C library does",
                util::Sprintf("%.1f", v) + " vs " + buf);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> pieces = fuzz::SplitAtNul(fuzz::AsText(data, size));
  if (pieces.empty()) return 0;
  const std::string& format = pieces[0];
  std::vector<Arg> args;
  for (size_t i = 1; i < pieces.size() && args.size() < 4; ++i) {
    Arg a;
    std::string_view p = pieces[i];
    a.kind = p.empty() ? 0 : static_cast<unsigned char>(p[0]) % 8;
    a.text = std::string(p.empty() ? p : p.substr(1));
    a.error = util::Error::New(a.text);
    args.push_back(std::move(a));
  }
  while (args.size() < 4) args.emplace_back();

  util::Error wrapped;
  util::FormatArgs(
      format,
      {ToFormatArg(args[0]), ToFormatArg(args[1]), ToFormatArg(args[2]), ToFormatArg(args[3])},
      &wrapped);
  if (wrapped) {
    bool from_args = false;
    for (const Arg& a : args) from_args = from_args || (a.kind == 6 && wrapped.Is(a.error));
    fuzz::Check(from_args, "%w hands back one of the errors given");
  }
  (void)util::Errorf(format, args[0].error, args[1].text);

  for (const Arg& a : args) {
    switch (a.kind) {
      case 0:
        CheckQuote(a.text);
        break;
      case 3:
        CheckNumber(DoubleOf(a.text), false);
        break;
      case 4:
        CheckNumber(static_cast<double>(FloatOf(a.text)), true);
        break;
      case 6: {
        util::Error w = util::Errorf("wrap %w", a.error);
        fuzz::Check(w.cause().Is(a.error), "%w keeps the cause");
        fuzz::Check(util::Sprintf("%q", a.error) == util::Quote(a.error.message()),
                    "%q of an error quotes its message");
        break;
      }
      case 7:
        (void)util::FormatDuration(std::chrono::nanoseconds(IntOf(a.text)));
        break;
      default:
        (void)util::Sprintf("%v %d %s", ToFormatArg(a), ToFormatArg(a), ToFormatArg(a));
    }
  }
  return 0;
}
