// UTF-8 helpers shared by the formatter and the JSON layer.
#ifndef QSR_UTIL_UTF8_H_
#define QSR_UTIL_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace util {

// Decodes the rune at the start of `s`. Gives its length in bytes (1 to 4) and
// stores the code point in *rune, or gives 0 when `s` is empty or does not
// start with a valid UTF-8 sequence (overlong forms and surrogates included).
size_t DecodeRune(std::string_view s, uint32_t* rune);

// Appends the UTF-8 encoding of `rune` to *out.
void AppendRune(std::string* out, uint32_t rune);

// True when all of `s` is valid UTF-8.
bool IsValidUtf8(std::string_view s);

// `s` with every byte that does not start a valid UTF-8 sequence replaced by
// U+FFFD, one replacement per bad byte.
std::string RepairUtf8(std::string_view s);

// True for the code points that Unicode counts as white space: tab, line
// feed, vertical tab, form feed, carriage return, space, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool IsUnicodeSpace(uint32_t rune);

// `s` without leading and trailing Unicode white space. Bytes that are not
// valid UTF-8 are not white space and stop the trimming.
std::string_view TrimUnicodeSpace(std::string_view s);

// Unicode lower-casing of the whole text (ASCII, Latin-1, Latin Extended-A,
// Greek and Cyrillic; other characters are kept).
std::string ToLowerUnicode(std::string_view s);
// Unicode upper-casing, with the same coverage.
std::string ToUpperUnicode(std::string_view s);

}  // namespace util

#endif  // QSR_UTIL_UTF8_H_
