// Small text helpers shared across the program.
#ifndef QSR_UTIL_STRINGS_H_
#define QSR_UTIL_STRINGS_H_

#include <string_view>

namespace util {

// True when `a` and `b` are equal apart from the letter case of ASCII letters.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// The value of a hexadecimal digit of either case, or -1 for any other byte.
inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace util

#endif  // QSR_UTIL_STRINGS_H_
