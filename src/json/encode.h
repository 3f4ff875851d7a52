// Writing records and the value types of types.h as JSON.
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
#include <type_traits>

#include "json/decode.h"
#include "json/record.h"
#include "json/types.h"
#include "json/writer.h"
#include "util/error.h"

namespace json {

namespace detail {

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (IsRecord<T>) return false;
  else if constexpr (std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == 0;
  else if constexpr (IsOptionalVector<T>::value || IsOptionalMap<T>::value) return !v || v->empty();
  else if constexpr (IsSharedPtr<T>::value) return v == nullptr;
  else if constexpr (std::is_same_v<T, Raw>) return v.text.empty();
  else if constexpr (std::is_same_v<T, Any>) return v.kind == Any::Kind::kNull;
  else return false;
}

template <class T>
util::Error EncodeValue(Writer& w, const T& v) {
  if constexpr (IsRecord<T>) {
    w.BeginObject();
    util::Error err;
    AnyField<T>([&](const auto& field) {
      std::string_view key = field.key();
      if (key.empty()) return false;
      const auto& member = field.get(v);
      if (field.omitempty() && IsEmptyValue(member)) return false;
      w.Key(key);
      err = EncodeValue(w, member);
      return static_cast<bool>(err);
    });
    if (err) return err;
    w.EndObject();
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) w.Int(v); else w.Uint(v);
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Float(v, sizeof(T) == 4);
    return {};
  } else if constexpr (std::is_same_v<T, Raw>) {
    return w.Raw(v.text);
  } else if constexpr (std::is_same_v<T, Any>) {
    if (v.kind == Any::Kind::kString) {
      w.String(v.text);
      return {};
    }
    if (v.kind == Any::Kind::kNull && v.text.empty()) {
      w.Null();
      return {};
    }
    return w.Raw(v.text);
  } else if constexpr (IsOptionalVector<T>::value) {
    if (!v) {
      w.Null();
      return {};
    }
    w.BeginArray();
    for (const auto& e : *v) {
      if (util::Error err = EncodeValue(w, e)) return err;
    }
    w.EndArray();
    return {};
  } else if constexpr (IsOptionalMap<T>::value) {
    if (!v) {
      w.Null();
      return {};
    }
    w.BeginObject();
    for (const auto& [key, e] : *v) {
      w.Key(key);
      if (util::Error err = EncodeValue(w, e)) return err;
    }
    w.EndObject();
    return {};
  } else if constexpr (IsSharedPtr<T>::value) {
    if (!v) {
      w.Null();
      return {};
    }
    return EncodeValue(w, *v);
  } else {
    static_assert(sizeof(T) == 0, "type not supported by the JSON writer");
  }
}

}  // namespace detail

// Encodes `value` indented by two blanks per level, without a final newline.
template <class T>
util::Error EncodeIndented(const T& value, std::string* out) {
  Writer w(Writer::Form::kIndented);
  if (util::Error err = detail::EncodeValue(w, value)) return err;
  *out = w.Take();
  return {};
}

// Encodes `value` on one line without blanks between tokens.
template <class T>
util::Error EncodeCompact(const T& value, std::string* out) {
  Writer w(Writer::Form::kCompact);
  if (util::Error err = detail::EncodeValue(w, value)) return err;
  *out = w.Take();
  return {};
}

// Writes `value` into an open writer (for building larger documents).
template <class T>
util::Error EncodeInto(Writer& w, const T& value) {
  return detail::EncodeValue(w, value);
}

}  // namespace json

#endif  // QSR_JSON_ENCODE_H_
