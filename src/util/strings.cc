/*
 * Compares, joins, trims and decodes text byte by byte, with no regard to locale. The trim
 * functions return views, so the caller's text must outlive them, while PercentDecode writes into
 * a string the caller supplies.
 */
#include "util/strings.h"

namespace util {

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Upper and lower case ASCII letters lie 32 apart; other bytes must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string_view TrimLeft(std::string_view s, std::string_view set) {
  size_t start = s.find_first_not_of(set);
  return s.substr(start == std::string_view::npos ? s.size() : start);
}

std::string_view TrimRight(std::string_view s, std::string_view set) {
  size_t end = s.find_last_not_of(set);
  return s.substr(0, end == std::string_view::npos ? 0 : end + 1);
}

std::string_view Trim(std::string_view s, std::string_view set) {
  return TrimRight(TrimLeft(s, set), set);
}

bool PercentDecode(std::string_view in, PercentForm form, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+' && form == PercentForm::kForm) {
      out->push_back(' ');
      continue;
    }
    if (c != '%') {
      out->push_back(c);
      continue;
    }
    // Both digits must lie inside the text. A bad first digit sets lo to -1 as well, so the single
    // test below covers every bad escape.
    int hi = i + 2 < in.size() ? HexDigitValue(in[i + 1]) : -1;
    int lo = hi >= 0 ? HexDigitValue(in[i + 2]) : -1;
    if (lo < 0) {
      if (form == PercentForm::kForm) return false;
      out->push_back(c);
      continue;
    }
    // %2F gives 2 * 16 + 15 = 47, the byte of a slash.
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

}  // namespace util
