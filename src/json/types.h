// Value types that records use besides text, flags and numbers.
//
// Lists, maps and references tell "absent" (written as null, or left out
// when the field is marked omitempty) from "present but empty" (written as
// [] or {}). A list read as null or missing stays absent; one read as []
// stays present.
#ifndef QSR_JSON_TYPES_H_
#define QSR_JSON_TYPES_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace json {

// A list that may be absent.
template <class T>
using List = std::optional<std::vector<T>>;

// A map from text to T that may be absent. Entries are kept (and written) in
// ascending byte order of their keys.
template <class T>
using Map = std::optional<std::map<std::string, T>>;

// A reference to a record, or none. Shared, so that a record holding one
// stays a plain copyable value: a copy refers to the same record as the
// original does.
template <class T>
using Ref = std::shared_ptr<T>;

// The exact text of one JSON value of any kind, held without decoding.
struct Raw {
  std::string text;
  bool operator==(const Raw&) const = default;
};

// A whole number that the text may or may not give, read without ever
// failing the read: an integer that fits 64 bits (signed) is kept, and
// anything else (absent, null, a fraction, an exponent, a number beyond 64
// bits, text, a flag, a list or an object) leaves it without a value. For
// figures a server sends only as a hint, which must never make an answer
// unreadable. It is read from the parsed tree like any integer.
struct LooseInt {
  std::optional<int64_t> value;
  bool operator==(const LooseInt&) const = default;
};

// The kind of a JSON value.
enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

// A JSON value of any kind, kept loosely: its kind, and for text the decoded
// text, for every other kind its JSON text. Its kind is the reader's own, so
// binding one copies the kind as it is.
struct Any {
  using Kind = json::Kind;
  Kind kind = Kind::kNull;
  std::string text;
  bool operator==(const Any&) const = default;
};

namespace detail {

// Which of the types above a type is, and what it holds.
template <class T>
struct IsOptionalVector : std::false_type {};
template <class T>
struct IsOptionalVector<std::optional<std::vector<T>>> : std::true_type {
  using Elem = T;
};
template <class T>
struct IsOptionalMap : std::false_type {};
template <class T>
struct IsOptionalMap<std::optional<std::map<std::string, T>>> : std::true_type {
  using Elem = T;
};

}  // namespace detail

// The elements of a list, or no elements when it is absent.
template <class T>
const std::vector<T>& Elems(const List<T>& list) {
  static const std::vector<T> kEmpty;
  return list ? *list : kEmpty;
}

// The list's vector, made present (and empty) first when it is absent.
template <class T>
std::vector<T>& Present(List<T>& list) {
  if (!list) list.emplace();
  return *list;
}

}  // namespace json

#endif  // QSR_JSON_TYPES_H_
