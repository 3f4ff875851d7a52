// Reading JSON into records and the value types of types.h; each kind's
// part of the rules below is its ValueTraits<T>::Bind (value_traits.h).
//
// Reading rules:
// - An object binds to a record key by key: an exact key match first, else a
//   key that differs only in letter case. Unknown keys are ignored at every
//   depth (but must still be valid JSON). Missing keys leave fields as they
//   were. A repeated key: the later value wins.
// - A value of the wrong kind for its field fails the whole read.
// - null leaves text, number, flag and record fields unchanged and makes a
//   list, map or reference absent.
// - A list replaces the whole list; a map adds its entries.
// - Integers are 64-bit; a number with a fraction or exponent does not fit an
//   integer field.
#ifndef QSR_JSON_DECODE_H_
#define QSR_JSON_DECODE_H_

#include <string>
#include <string_view>

#include "json/reader.h"
#include "json/value_traits.h"
#include "util/error.h"

namespace json {

namespace detail {

template <class T>
constexpr SourceText kSourceTextOf = ReadsSourceText<T>() ? SourceText::kNeeded
                                                          : SourceText::kNotNeeded;

}  // namespace detail

// Reads `text`, which must hold exactly one JSON value, into *out.
template <class T>
util::Error Decode(std::string_view text, T* out) {
  std::string path;
  return ParseAndBind(text, detail::kSourceTextOf<T>, [&](Cursor& c) -> util::Error {
    c.path = &path;
    return ValueTraits<T>::Bind(c, out);
  });
}

// Reads the first JSON value of `text` into *out; what follows it is ignored.
template <class T>
util::Error DecodeFirst(std::string_view text, T* out) {
  std::string path;
  return ParseFirstAndBind(text, detail::kSourceTextOf<T>, [&](Cursor& c) -> util::Error {
    c.path = &path;
    return ValueTraits<T>::Bind(c, out);
  });
}

}  // namespace json

#endif  // QSR_JSON_DECODE_H_
