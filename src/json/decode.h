// Reading JSON into records and the value types of types.h.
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

#include <concepts>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "json/cursor.h"
#include "json/record.h"
#include "json/types.h"
#include "util/error.h"
#include "util/strings.h"

namespace json {

namespace detail {

template <class T> struct IsOptionalVector : std::false_type {};
template <class T> struct IsOptionalVector<std::optional<std::vector<T>>> : std::true_type {
  using Elem = T;
};
template <class T> struct IsOptionalMap : std::false_type {};
template <class T> struct IsOptionalMap<std::optional<std::map<std::string, T>>> : std::true_type {
  using Elem = T;
};
template <class T> struct IsSharedPtr : std::false_type {};
template <class T> struct IsSharedPtr<std::shared_ptr<T>> : std::true_type { using Elem = T; };

// A short type name for error messages.
template <class T>
std::string TypeNameForError() {
  if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_integral_v<T>) return std::is_signed_v<T> ? "int64" : "uint64";
  else if constexpr (std::is_floating_point_v<T>) return sizeof(T) == 4 ? "float32" : "float64";
  else if constexpr (IsOptionalVector<T>::value)
    return "[]" + TypeNameForError<typename IsOptionalVector<T>::Elem>();
  else if constexpr (IsOptionalMap<T>::value)
    return "map[string]" + TypeNameForError<typename IsOptionalMap<T>::Elem>();
  else if constexpr (IsSharedPtr<T>::value)
    return "*" + TypeNameForError<typename IsSharedPtr<T>::Elem>();
  else if constexpr (IsRecord<T>) return std::string(NameOf<T>());
  else return "value";
}

util::Error KindMismatch(Cursor& c, Kind got, const std::string& want);

// Whether reading a T needs the source text: T is Raw, Any, an unsigned
// integer or a floating-point number, or holds one at any depth. Past a
// nesting of 32 (a record that holds itself) the answer is yes, the safe one.
template <class T, int Depth = 0>
constexpr bool ReadsSourceText();

template <class Fields, int Depth>
struct FieldsReadSourceText;
template <class... F, int Depth>
struct FieldsReadSourceText<std::tuple<F...>, Depth> {
  static constexpr bool value = (ReadsSourceText<typename F::Member, Depth + 1>() || ...);
};

template <class T, int Depth>
constexpr bool ReadsSourceText() {
  if constexpr (Depth > 32) {
    return true;
  } else if constexpr (std::is_same_v<T, Raw> || std::is_same_v<T, Any>) {
    return true;
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>) {
    return true;
  } else if constexpr (std::is_floating_point_v<T>) {
    return true;
  } else if constexpr (IsOptionalVector<T>::value) {
    return ReadsSourceText<typename IsOptionalVector<T>::Elem, Depth + 1>();
  } else if constexpr (IsOptionalMap<T>::value) {
    return ReadsSourceText<typename IsOptionalMap<T>::Elem, Depth + 1>();
  } else if constexpr (IsSharedPtr<T>::value) {
    return ReadsSourceText<typename IsSharedPtr<T>::Elem, Depth + 1>();
  } else if constexpr (IsRecord<T>) {
    using Fields = std::remove_cvref_t<decltype(JsonFieldsOf(static_cast<const T*>(nullptr)))>;
    return FieldsReadSourceText<Fields, Depth>::value;
  } else {
    return false;
  }
}

template <class T>
constexpr SourceText kSourceTextOf =
    ReadsSourceText<T>() ? SourceText::kNeeded : SourceText::kNotNeeded;

template <class T>
util::Error BindValue(Cursor& c, T* out);

template <class R>
util::Error BindRecord(Cursor& c, R* out) {
  Kind k = c.kind();
  if (k == Kind::kNull) return {};
  if (k != Kind::kObject) return KindMismatch(c, k, TypeNameForError<R>());
  return c.ForEachMember([&](std::string_view key, Cursor& value) -> util::Error {
    util::Error err;
    auto bind = [&](const auto& field) {
      std::string* path = c.path;
      size_t mark = path ? path->size() : 0;
      if (path) {
        if (!path->empty()) path->push_back('.');
        path->append(field.key());
      }
      value.path = path;
      err = BindValue(value, &field.get(*out));
      if (path && !err) path->resize(mark);
    };
    bool found = AnyField<R>([&](const auto& field) {
      std::string_view fk = field.key();
      if (fk.empty() || fk != key) return false;
      bind(field);
      return true;
    });
    if (!found) {
      AnyField<R>([&](const auto& field) {
        std::string_view fk = field.key();
        if (fk.empty() || !util::EqualFoldAscii(fk, key)) return false;
        bind(field);
        return true;
      });
    }
    return err;
  });
}

template <class T>
util::Error BindValue(Cursor& c, T* out) {
  if constexpr (IsRecord<T>) {
    return BindRecord(c, out);
  } else if constexpr (std::is_same_v<T, Raw>) {
    return c.GetRaw(&out->text);
  } else if constexpr (std::is_same_v<T, Any>) {
    Kind k = c.kind();
    out->kind = static_cast<Any::Kind>(k);
    if (k == Kind::kString) return c.GetString(&out->text);
    return c.GetRaw(&out->text);
  } else if constexpr (IsOptionalVector<T>::value) {
    Kind k = c.kind();
    if (k == Kind::kNull) {
      out->reset();
      return {};
    }
    if (k != Kind::kArray) return KindMismatch(c, k, TypeNameForError<T>());
    using Elem = typename IsOptionalVector<T>::Elem;
    std::vector<Elem> items;
    items.reserve(AffordableEntries(c.ElementCountHint(), sizeof(Elem)));
    util::Error err = c.ForEachElement([&](Cursor& e) -> util::Error {
      if (util::Error over = ChargeEntries(1, sizeof(Elem))) return over;
      e.path = c.path;
      items.emplace_back();
      return BindValue(e, &items.back());
    });
    if (err) return err;
    *out = std::move(items);
    return {};
  } else if constexpr (IsOptionalMap<T>::value) {
    Kind k = c.kind();
    if (k == Kind::kNull) {
      out->reset();
      return {};
    }
    if (k != Kind::kObject) return KindMismatch(c, k, TypeNameForError<T>());
    if (!*out) out->emplace();
    return c.ForEachMember([&](std::string_view key, Cursor& e) -> util::Error {
      // A map entry is a tree node: the key, the value and a few pointers.
      using Elem = typename IsOptionalMap<T>::Elem;
      if (util::Error over = ChargeEntries(1, sizeof(std::string) + sizeof(Elem) + 32)) return over;
      e.path = c.path;
      Elem item{};
      if (util::Error err = BindValue(e, &item)) return err;
      (**out)[std::string(key)] = std::move(item);
      return {};
    });
  } else if constexpr (IsSharedPtr<T>::value) {
    if (c.kind() == Kind::kNull) {
      out->reset();
      return {};
    }
    if (!*out) *out = std::make_shared<typename IsSharedPtr<T>::Elem>();
    return BindValue(c, out->get());
  } else if constexpr (std::is_same_v<T, std::string>) {
    Kind k = c.kind();
    if (k == Kind::kNull) return {};
    if (k != Kind::kString) return KindMismatch(c, k, "string");
    return c.GetString(out);
  } else if constexpr (std::is_same_v<T, bool>) {
    Kind k = c.kind();
    if (k == Kind::kNull) return {};
    if (k != Kind::kBool) return KindMismatch(c, k, "bool");
    return c.GetBool(out);
  } else if constexpr (std::is_integral_v<T>) {
    Kind k = c.kind();
    if (k == Kind::kNull) return {};
    if (k != Kind::kNumber) return KindMismatch(c, k, TypeNameForError<T>());
    if constexpr (std::is_signed_v<T>) {
      int64_t v;
      if (c.GetInt64(&v) || v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
        return KindMismatch(c, k, TypeNameForError<T>());
      *out = static_cast<T>(v);
    } else {
      uint64_t v;
      if (c.GetUint64(&v) || v > std::numeric_limits<T>::max())
        return KindMismatch(c, k, TypeNameForError<T>());
      *out = static_cast<T>(v);
    }
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    Kind k = c.kind();
    if (k == Kind::kNull) return {};
    if (k != Kind::kNumber) return KindMismatch(c, k, TypeNameForError<T>());
    double v;
    if (util::Error err = c.GetDouble(&v)) return err;
    *out = static_cast<T>(v);
    return {};
  } else {
    static_assert(sizeof(T) == 0, "type not supported by the JSON binder");
  }
}

}  // namespace detail

// Reads `text`, which must hold exactly one JSON value, into *out.
template <class T>
util::Error Decode(std::string_view text, T* out) {
  std::string path;
  return ParseAndBind(text, detail::kSourceTextOf<T>, [&](Cursor& c) -> util::Error {
    c.path = &path;
    return detail::BindValue(c, out);
  });
}

// Reads the first JSON value of `text` into *out; what follows it is ignored.
template <class T>
util::Error DecodeFirst(std::string_view text, T* out) {
  std::string path;
  return ParseFirstAndBind(text, detail::kSourceTextOf<T>, [&](Cursor& c) -> util::Error {
    c.path = &path;
    return detail::BindValue(c, out);
  });
}

}  // namespace json

#endif  // QSR_JSON_DECODE_H_
