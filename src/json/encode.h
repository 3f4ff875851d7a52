// Writing records and the value types of types.h as JSON; each kind's part
// of the rules below is its ValueTraits<T>::Encode (value_traits.h).
//
// Writing rules: record fields in declaration order under their keys; a
// field marked omitempty is left out when it is false, 0, empty text, an
// absent or empty list or map, or an absent reference, but a record-typed
// field is never left out. An absent list, map or reference without the mark
// is written as null. Map entries in ascending byte order of their keys. A
// Raw value is validated and compacted; an invalid one fails the encoding.
#ifndef QSR_JSON_ENCODE_H_
#define QSR_JSON_ENCODE_H_

#include <string>

#include "json/value_traits.h"
#include "json/writer.h"
#include "util/error.h"

namespace json {

// Encodes `value` indented by two blanks per level, without a final newline.
template <class T>
util::Error EncodeIndented(const T& value, std::string* out) {
  Writer w(Writer::Form::kIndented);
  if (util::Error err = ValueTraits<T>::Encode(w, value)) return err;
  *out = w.Take();
  return {};
}

// Encodes `value` on one line without blanks between tokens.
template <class T>
util::Error EncodeCompact(const T& value, std::string* out) {
  Writer w(Writer::Form::kCompact);
  if (util::Error err = ValueTraits<T>::Encode(w, value)) return err;
  *out = w.Take();
  return {};
}

// Writes `value` into an open writer (for building larger documents).
template <class T>
util::Error EncodeInto(Writer& w, const T& value) {
  return ValueTraits<T>::Encode(w, value);
}

}  // namespace json

#endif  // QSR_JSON_ENCODE_H_
