// Small text helpers shared across the program.
#ifndef QSR_UTIL_STRINGS_H_
#define QSR_UTIL_STRINGS_H_

#include <string_view>

namespace util {

// True when `a` and `b` are equal apart from the letter case of ASCII letters.
bool EqualFoldAscii(std::string_view a, std::string_view b);

}  // namespace util

#endif  // QSR_UTIL_STRINGS_H_
