// One trait per JSON value kind, carrying every pass of the JSON layer over
// that kind: reading it from a Cursor, writing it to a Writer, whether it
// counts as empty for omitempty, its name in error messages, whether reading
// it needs the source text, and its description for the model. Decode,
// Encode* and TypeDescOf (decode.h, encode.h, typedesc.h) are thin fronts
// over these traits.
//
// A new value kind is one more specialisation of ValueTraits with the six
// members below; a type without one fails to build at its first use.
//
//   static util::Error Bind(Cursor& c, T* out);
//   static util::Error Encode(Writer& w, const T& v);
//   static bool IsEmpty(const T& v);
//   static std::string TypeName();
//   template <int Depth> static constexpr bool ReadsSourceText();
//   static TypeDesc Describe();
//
// ReadsSourceText is asked through detail::ReadsSourceText<T, Depth>, which
// stops a record that holds itself: past a nesting of 32 the answer is yes,
// the safe one. A kind that holds other values asks for them at Depth + 1.
#ifndef QSR_JSON_VALUE_TRAITS_H_
#define QSR_JSON_VALUE_TRAITS_H_

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/reader.h"
#include "json/record.h"
#include "json/typedesc.h"
#include "json/types.h"
#include "json/writer.h"
#include "util/error.h"
#include "util/strings.h"

namespace json {

template <class T>
struct ValueTraits {
  static_assert(sizeof(T) == 0, "type not supported by the JSON layer: give it a ValueTraits");
};

namespace detail {

util::Error KindMismatch(Cursor& c, Kind got, const std::string& want);

template <class T, int Depth = 0>
constexpr bool ReadsSourceText() {
  if constexpr (Depth > 32) {
    return true;
  } else {
    return ValueTraits<T>::template ReadsSourceText<Depth>();
  }
}

// A list, map or reference read as null becomes absent.
template <class T>
bool ResetOnNull(T* out, Kind k) {
  if (k != Kind::kNull) return false;
  out->reset();
  return true;
}

}  // namespace detail

// Text, flags and numbers: null leaves the value as it was.
template <>
struct ValueTraits<std::string> {
  static util::Error Bind(Cursor& c, std::string* out) {
    Kind k = c.kind();
    if (k == Kind::kNull) return {};
    if (k != Kind::kString) return detail::KindMismatch(c, k, TypeName());
    return c.GetString(out);
  }
  static util::Error Encode(Writer& w, const std::string& v) {
    w.String(v);
    return {};
  }
  static bool IsEmpty(const std::string& v) { return v.empty(); }
  static std::string TypeName() { return "string"; }
  template <int>
  static constexpr bool ReadsSourceText() {
    return false;
  }
  static TypeDesc Describe() { return {TypeDesc::Kind::kString, "string", nullptr, {}}; }
};

template <>
struct ValueTraits<bool> {
  static util::Error Bind(Cursor& c, bool* out) {
    Kind k = c.kind();
    if (k == Kind::kNull) return {};
    if (k != Kind::kBool) return detail::KindMismatch(c, k, TypeName());
    return c.GetBool(out);
  }
  static util::Error Encode(Writer& w, bool v) {
    w.Bool(v);
    return {};
  }
  static bool IsEmpty(bool v) { return !v; }
  static std::string TypeName() { return "bool"; }
  template <int>
  static constexpr bool ReadsSourceText() {
    return false;
  }
  static TypeDesc Describe() { return {TypeDesc::Kind::kBool, "bool", nullptr, {}}; }
};

// Integers of every width are read as 64-bit ones and refused when they do
// not fit. The parsed tree holds "-0" as the integer 0, which an unsigned
// field must refuse like every negative literal: reading one needs the text.
template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;

template <Integer T>
struct ValueTraits<T> {
  static util::Error Bind(Cursor& c, T* out) {
    Kind k = c.kind();
    if (k == Kind::kNull) return {};
    if (k != Kind::kNumber) return detail::KindMismatch(c, k, TypeName());
    if constexpr (std::is_signed_v<T>) {
      int64_t v;
      if (c.GetInt64(&v) || v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
        return detail::KindMismatch(c, Kind::kNumber, TypeName());
      *out = static_cast<T>(v);
    } else {
      uint64_t v;
      if (c.GetUint64(&v) || v > std::numeric_limits<T>::max())
        return detail::KindMismatch(c, Kind::kNumber, TypeName());
      *out = static_cast<T>(v);
    }
    return {};
  }
  static util::Error Encode(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(v);
    } else {
      w.Uint(v);
    }
    return {};
  }
  static bool IsEmpty(T v) { return v == 0; }
  static std::string TypeName() { return std::is_signed_v<T> ? "int64" : "uint64"; }
  template <int>
  static constexpr bool ReadsSourceText() {
    return std::is_unsigned_v<T>;
  }
  static TypeDesc Describe() { return {TypeDesc::Kind::kInt, "int", nullptr, {}}; }
};

// A float must keep the sign of "-0", which the parsed tree loses.
template <std::floating_point T>
struct ValueTraits<T> {
  static util::Error Bind(Cursor& c, T* out) {
    Kind k = c.kind();
    if (k == Kind::kNull) return {};
    if (k != Kind::kNumber) return detail::KindMismatch(c, k, TypeName());
    double v;
    if (util::Error err = c.GetDouble(&v)) return err;
    *out = static_cast<T>(v);
    return {};
  }
  static util::Error Encode(Writer& w, T v) {
    w.Float(v, sizeof(T) == 4);
    return {};
  }
  static bool IsEmpty(T v) { return v == 0; }
  static std::string TypeName() { return sizeof(T) == 4 ? "float32" : "float64"; }
  template <int>
  static constexpr bool ReadsSourceText() {
    return true;
  }
  static TypeDesc Describe() { return {TypeDesc::Kind::kFloat, "float", nullptr, {}}; }
};

// Takes a 64-bit integer when the value is one and nothing otherwise; a
// value of another kind, or a number the reader cannot give as a 64-bit
// integer, is not an error. Null leaves it as it was, like other numbers.
template <>
struct ValueTraits<LooseInt> {
  static util::Error Bind(Cursor& c, LooseInt* out) {
    Kind k = c.kind();
    if (k == Kind::kNull) return {};
    int64_t v = 0;
    if (k == Kind::kNumber && !c.GetInt64(&v)) {
      out->value = v;
    } else {
      out->value.reset();
    }
    return {};
  }
  static util::Error Encode(Writer& w, const LooseInt& v) {
    if (v.value) {
      w.Int(*v.value);
    } else {
      w.Null();
    }
    return {};
  }
  static bool IsEmpty(const LooseInt& v) { return !v.value; }
  static std::string TypeName() { return "int64"; }
  template <int>
  static constexpr bool ReadsSourceText() {
    return false;
  }
  static TypeDesc Describe() { return {TypeDesc::Kind::kInt, "int", nullptr, {}}; }
};

template <>
struct ValueTraits<Raw> {
  static util::Error Bind(Cursor& c, Raw* out) { return c.GetRaw(&out->text); }
  static util::Error Encode(Writer& w, const Raw& v) { return w.Raw(v.text); }
  static bool IsEmpty(const Raw& v) { return v.text.empty(); }
  static std::string TypeName() { return "value"; }
  template <int>
  static constexpr bool ReadsSourceText() {
    return true;
  }
  static TypeDesc Describe() { return {TypeDesc::Kind::kRaw, "json.RawMessage", nullptr, {}}; }
};

template <>
struct ValueTraits<Any> {
  static util::Error Bind(Cursor& c, Any* out) {
    Kind k = c.kind();
    out->kind = k;
    if (k == Kind::kString) return c.GetString(&out->text);
    return c.GetRaw(&out->text);
  }
  static util::Error Encode(Writer& w, const Any& v) {
    if (v.kind == Kind::kString) {
      w.String(v.text);
      return {};
    }
    if (v.kind == Kind::kNull && v.text.empty()) {
      w.Null();
      return {};
    }
    return w.Raw(v.text);
  }
  static bool IsEmpty(const Any& v) { return v.kind == Kind::kNull; }
  static std::string TypeName() { return "value"; }
  template <int>
  static constexpr bool ReadsSourceText() {
    return true;
  }
  static TypeDesc Describe() { return {TypeDesc::Kind::kAny, "interface {}", nullptr, {}}; }
};

// A list replaces the whole list; null makes it absent.
template <class E>
struct ValueTraits<std::optional<std::vector<E>>> {
  using T = std::optional<std::vector<E>>;
  static util::Error Bind(Cursor& c, T* out) {
    Kind k = c.kind();
    if (detail::ResetOnNull(out, k)) return {};
    if (k != Kind::kArray) return detail::KindMismatch(c, k, TypeName());
    std::vector<E> items;
    items.reserve(AffordableEntries(c.ElementCountHint(), sizeof(E)));
    util::Error err = c.ForEachElement([&](Cursor& e) -> util::Error {
      if (util::Error over = ChargeEntries(1, sizeof(E))) return over;
      e.path = c.path;
      items.emplace_back();
      return ValueTraits<E>::Bind(e, &items.back());
    });
    if (err) return err;
    *out = std::move(items);
    return {};
  }
  static util::Error Encode(Writer& w, const T& v) {
    if (!v) {
      w.Null();
      return {};
    }
    w.BeginArray();
    for (const E& e : *v) {
      if (util::Error err = ValueTraits<E>::Encode(w, e)) return err;
    }
    w.EndArray();
    return {};
  }
  static bool IsEmpty(const T& v) { return !v || v->empty(); }
  static std::string TypeName() { return "[]" + ValueTraits<E>::TypeName(); }
  template <int Depth>
  static constexpr bool ReadsSourceText() {
    return detail::ReadsSourceText<E, Depth + 1>();
  }
  static TypeDesc Describe() { return {TypeDesc::Kind::kList, "", &TypeDescOf<E>, {}}; }
};

// A map adds its entries to those already held; null makes it absent.
template <class E>
struct ValueTraits<std::optional<std::map<std::string, E>>> {
  using T = std::optional<std::map<std::string, E>>;
  static util::Error Bind(Cursor& c, T* out) {
    Kind k = c.kind();
    if (detail::ResetOnNull(out, k)) return {};
    if (k != Kind::kObject) return detail::KindMismatch(c, k, TypeName());
    if (!*out) out->emplace();
    return c.ForEachMember([&](std::string_view key, Cursor& e) -> util::Error {
      // A map entry is a tree node: the key, the value and a few pointers.
      if (util::Error over = ChargeEntries(1, sizeof(std::string) + sizeof(E) + 32)) return over;
      e.path = c.path;
      E item{};
      if (util::Error err = ValueTraits<E>::Bind(e, &item)) return err;
      (**out)[std::string(key)] = std::move(item);
      return {};
    });
  }
  static util::Error Encode(Writer& w, const T& v) {
    if (!v) {
      w.Null();
      return {};
    }
    w.BeginObject();
    for (const auto& [key, e] : *v) {
      w.Key(key);
      if (util::Error err = ValueTraits<E>::Encode(w, e)) return err;
    }
    w.EndObject();
    return {};
  }
  static bool IsEmpty(const T& v) { return !v || v->empty(); }
  static std::string TypeName() { return "map[string]" + ValueTraits<E>::TypeName(); }
  template <int Depth>
  static constexpr bool ReadsSourceText() {
    return detail::ReadsSourceText<E, Depth + 1>();
  }
  static TypeDesc Describe() { return {TypeDesc::Kind::kMap, "", &TypeDescOf<E>, {}}; }
};

// A reference (json::Ref) is made on the first non-null value and then read
// into.
template <class E>
struct ValueTraits<std::shared_ptr<E>> {
  using T = std::shared_ptr<E>;
  static util::Error Bind(Cursor& c, T* out) {
    if (detail::ResetOnNull(out, c.kind())) return {};
    if (!*out) *out = std::make_shared<E>();
    return ValueTraits<E>::Bind(c, out->get());
  }
  static util::Error Encode(Writer& w, const T& v) {
    if (!v) {
      w.Null();
      return {};
    }
    return ValueTraits<E>::Encode(w, *v);
  }
  static bool IsEmpty(const T& v) { return v == nullptr; }
  static std::string TypeName() { return "*" + ValueTraits<E>::TypeName(); }
  template <int Depth>
  static constexpr bool ReadsSourceText() {
    return detail::ReadsSourceText<E, Depth + 1>();
  }
  static TypeDesc Describe() { return {TypeDesc::Kind::kPointer, "", &TypeDescOf<E>, {}}; }
};

namespace detail {

// The keys of record R, looked up once per member read. Built on first use
// from the declaration: every field with a key, grouped by key length and in
// declaration order within a group. A document key is compared only with
// the keys of its own length, in one pass: the first field with the exact
// key wins, else the first declared whose key differs from it only in the
// case of ASCII letters.
template <class R>
class RecordKeys {
 public:
  using BindFn = util::Error (*)(Cursor&, R*);

  // The field `key` binds to, or null when it binds to none.
  static BindFn Find(std::string_view key) {
    const Table& t = table();
    if (key.size() >= t.first_of_length.size() - 1) return nullptr;
    const Entry* it = t.entries.data() + t.first_of_length[key.size()];
    const Entry* end = t.entries.data() + t.first_of_length[key.size() + 1];
    BindFn folded = nullptr;
    for (; it != end; ++it) {
      if (std::memcmp(it->key.data(), key.data(), key.size()) == 0) return it->bind;
      if (!folded && util::EqualFoldAscii(it->key, key)) folded = it->bind;
    }
    return folded;
  }

 private:
  struct Entry {
    std::string_view key;
    BindFn bind;
  };
  struct Table {
    std::vector<Entry> entries;  // by key length, then declaration order
    // The entries of keys of length n are [first_of_length[n], first_of_length[n + 1]).
    std::vector<size_t> first_of_length;
  };

  // Binds the member of field I, naming its key in the path while it reads.
  template <size_t I>
  static util::Error BindField(Cursor& value, R* out) {
    const auto& field = std::get<I>(FieldsOf<R>());
    using M = typename std::decay_t<decltype(field)>::Member;
    std::string* path = value.path;
    size_t mark = path ? path->size() : 0;
    if (path) {
      if (!path->empty()) path->push_back('.');
      path->append(field.key());
    }
    util::Error err = ValueTraits<M>::Bind(value, &field.get(*out));
    if (path && !err) path->resize(mark);
    return err;
  }

  template <size_t... I>
  static Table Build(std::index_sequence<I...> /*indices*/) {
    Table t;
    const auto& fields = FieldsOf<R>();
    size_t longest = 0;
    (
        [&] {
          std::string_view key = std::get<I>(fields).key();
          if (key.empty()) return;
          t.entries.push_back(Entry{key, &BindField<I>});
          longest = std::max(longest, key.size());
        }(),
        ...);
    std::stable_sort(t.entries.begin(), t.entries.end(),
                     [](const Entry& a, const Entry& b) { return a.key.size() < b.key.size(); });
    t.first_of_length.assign(longest + 2, 0);
    for (const Entry& e : t.entries) ++t.first_of_length[e.key.size() + 1];
    for (size_t n = 1; n < t.first_of_length.size(); ++n) {
      t.first_of_length[n] += t.first_of_length[n - 1];
    }
    return t;
  }

  static const Table& table() {
    using Fields = std::remove_cvref_t<decltype(FieldsOf<R>())>;
    static const Table t = Build(std::make_index_sequence<std::tuple_size_v<Fields>>());
    return t;
  }
};

}  // namespace detail

// A record binds an object key by key (unknown keys are ignored, missing
// ones leave their fields as they were, a repeated key's later value wins)
// and is written with its fields in declaration order. It is never empty, so
// omitempty never leaves one out.
template <IsRecord R>
struct ValueTraits<R> {
  static util::Error Bind(Cursor& c, R* out) {
    Kind k = c.kind();
    if (k == Kind::kNull) return {};
    if (k != Kind::kObject) return detail::KindMismatch(c, k, TypeName());
    return c.ForEachMember([&](std::string_view key, Cursor& value) -> util::Error {
      auto bind = detail::RecordKeys<R>::Find(key);
      if (!bind) return {};
      value.path = c.path;
      return bind(value, out);
    });
  }
  static util::Error Encode(Writer& w, const R& v) {
    w.BeginObject();
    util::Error err;
    AnyField<R>([&](const auto& field) {
      std::string_view key = field.key();
      if (key.empty()) return false;
      using M = typename std::decay_t<decltype(field)>::Member;
      const M& member = field.get(v);
      if (field.omitempty() && ValueTraits<M>::IsEmpty(member)) return false;
      w.Key(key);
      err = ValueTraits<M>::Encode(w, member);
      return static_cast<bool>(err);
    });
    if (err) return err;
    w.EndObject();
    return {};
  }
  static bool IsEmpty(const R& /*value*/) { return false; }
  static std::string TypeName() { return std::string(NameOf<R>()); }
  template <int Depth>
  static constexpr bool ReadsSourceText() {
    using Fields = std::remove_cvref_t<decltype(JsonFieldsOf(static_cast<const R*>(nullptr)))>;
    return FieldsReadSourceText<Depth>(static_cast<Fields*>(nullptr));
  }
  static TypeDesc Describe() {
    TypeDesc d{TypeDesc::Kind::kRecord, NameOf<R>(), nullptr, {}};
    ForEachField<R>([&](const auto& f) {
      using M = typename std::decay_t<decltype(f)>::Member;
      d.fields.push_back(FieldDesc{f.name, f.json_tag, f.state_tag, &TypeDescOf<M>, f.describe});
    });
    return d;
  }

 private:
  template <int Depth, class... F>
  static constexpr bool FieldsReadSourceText(std::tuple<F...>* /*fields*/) {
    return (detail::ReadsSourceText<typename F::Member, Depth + 1>() || ...);
  }
};

template <class T>
const TypeDesc& TypeDescOf() {
  static const TypeDesc desc = ValueTraits<T>::Describe();
  return desc;
}

}  // namespace json

#endif  // QSR_JSON_VALUE_TRAITS_H_
