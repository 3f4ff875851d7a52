// Small text helpers shared across the program.
#ifndef QSR_UTIL_STRINGS_H_
#define QSR_UTIL_STRINGS_H_

#include <string>
#include <string_view>
#include <vector>

namespace util {

// True when `a` and `b` are equal apart from the letter case of ASCII letters.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// The parts with `sep` between each two of them ("" for no parts).
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// `s` without the leading, the trailing, or the leading and trailing bytes
// that are in `set` (for example " \t"); a view into `s` in every case.
std::string_view TrimLeft(std::string_view s, std::string_view set);
std::string_view TrimRight(std::string_view s, std::string_view set);
std::string_view Trim(std::string_view s, std::string_view set);

// The value of a hexadecimal digit of either case, or -1 for any other byte.
inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// How PercentDecode reads a text.
enum class PercentForm {
  kPath,  // '+' is itself; a '%' without two hexadecimal digits after it stays as it is
  kForm,  // '+' is a space; a '%' without two hexadecimal digits after it fails
};

// `in` with each "%XX" escape decoded into its byte, into `out` (cleared
// first). False only for a bad escape in kForm; `out` then holds what came
// before it.
bool PercentDecode(std::string_view in, PercentForm form, std::string* out);

}  // namespace util

#endif  // QSR_UTIL_STRINGS_H_
