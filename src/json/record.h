// Record descriptors: each record is declared once, and that one declaration
// drives JSON reading, JSON writing and the adapter model.
//
//   struct Scan {
//     bool Full = false;
//     std::string FullDesc() const {
//       return "If true, we will use an sagewise scan, else a brisq scan";
//     }
//   };
//   JSON_RECORD(Scan,
//     JSON_FIELD(Full, "full,omitempty", "in"));
//
// JSON_FIELD(Name, json tag [, state tag]): the json tag is the key,
// optionally followed by ",omitempty"; "-" keeps the field out of JSON
// entirely; an empty key means the key is the field's declared name. The
// state tag ("in", "out", "in,sensitive", "sensitive", or absent) is read
// only by the model builder.
//
// The field's description is found at compile time: a member function named
// after the field with "Desc" appended, taking nothing and giving text. A
// missing one, or one of another signature, is reported by the model builder
// as a warning, never as a build error.
//
// JSON_RECORD must be used in the namespace of the record (lookup is by
// argument-dependent lookup). For a record template, write the two functions
// by hand with the same shapes (see sdk/state_file.h).
#ifndef QSR_JSON_RECORD_H_
#define QSR_JSON_RECORD_H_

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace json {

// What a field's description lookup found.
struct Description {
  enum Status { kFound, kMissing, kWrongSignature };
  Status status = kMissing;
  std::string text;
};

// One declared field of record R, holding a member of type M.
template <class R, class M>
struct Field {
  using Record = R;
  using Member = M;
  std::string_view name;       // declared field name, e.g. "ComponentVersionOriginUrl"
  std::string_view json_tag;   // the json tag as declared, e.g. "uid" or "file,omitempty"
  std::string_view state_tag;  // the state tag, empty when there is none
  M R::*member;
  Description (*describe)();
  // What key() and omitempty() give, worked out from the tag once by
  // MakeField: the reader and the writer ask for them at every member.
  std::string_view json_key;
  bool json_omitempty = false;

  // The JSON key: the tag's part before the first ",", or the declared name
  // when that part is empty. Empty when the field is kept out of JSON ("-").
  std::string_view key() const { return json_key; }
  bool omitempty() const { return json_omitempty; }

  static constexpr std::string_view KeyOf(std::string_view name, std::string_view json_tag) {
    std::string_view k = json_tag.substr(0, json_tag.find(','));
    if (k == "-") return {};
    return k.empty() ? name : k;
  }
  static constexpr bool OmitEmptyOf(std::string_view json_tag) {
    size_t comma = json_tag.find(',');
    if (comma == std::string_view::npos) return false;
    std::string_view opts = json_tag.substr(comma + 1);
    while (!opts.empty()) {
      size_t c = opts.find(',');
      if (opts.substr(0, c) == "omitempty") return true;
      if (c == std::string_view::npos) break;
      opts = opts.substr(c + 1);
    }
    return false;
  }
  M& get(R& r) const { return r.*member; }
  const M& get(const R& r) const { return r.*member; }
};

template <class R, class M>
constexpr Field<R, M> MakeField(std::string_view name, M R::*member, Description (*describe)(),
                                std::string_view json_tag, std::string_view state_tag = {}) {
  return Field<R, M>{name,
                     json_tag,
                     state_tag,
                     member,
                     describe,
                     Field<R, M>::KeyOf(name, json_tag),
                     Field<R, M>::OmitEmptyOf(json_tag)};
}

// True for types declared with JSON_RECORD (or the hand-written equivalent).
template <class T>
concept IsRecord = requires(const T* p) {
  JsonFieldsOf(p);
  JsonNameOf(p);
};

// The fields of record R as a tuple of Field<R, M>.
template <IsRecord R>
const auto& FieldsOf() {
  return JsonFieldsOf(static_cast<const R*>(nullptr));
}

// The record's declared type name (empty for a record declared as anonymous).
template <IsRecord R>
std::string_view NameOf() {
  return JsonNameOf(static_cast<const R*>(nullptr));
}

// Calls f(field) for each field descriptor of R in declaration order.
template <IsRecord R, class F>
void ForEachField(F&& f) {
  std::apply([&](const auto&... field) { (f(field), ...); }, FieldsOf<R>());
}

// Calls f(field) in declaration order until it gives true; gives whether one did.
template <IsRecord R, class F>
bool AnyField(F&& f) {
  return std::apply([&](const auto&... field) { return (f(field) || ...); }, FieldsOf<R>());
}

}  // namespace json

#define JSON_DETAIL_DESCRIBE(NAME)                                            \
  +[]() -> ::json::Description {                                              \
    return [](auto* p) -> ::json::Description {                               \
      using R_ = std::remove_cv_t<std::remove_pointer_t<decltype(p)>>;        \
      if constexpr (requires(R_ & r) {                                        \
                      { r.NAME##Desc() } -> std::convertible_to<std::string>; \
                    }) {                                                      \
        R_ r{};                                                               \
        return {::json::Description::kFound, std::string(r.NAME##Desc())};    \
      } else if constexpr (requires { &R_::NAME##Desc; }) {                   \
        return {::json::Description::kWrongSignature, {}};                    \
      } else {                                                                \
        return {::json::Description::kMissing, {}};                           \
      }                                                                       \
    }(static_cast<Self*>(nullptr));                                           \
  }

// One field inside JSON_RECORD: JSON_FIELD(Name, "key[,omitempty]" [, "state tag"]).
#define JSON_FIELD(NAME, ...) \
  ::json::MakeField<Self>(#NAME, &Self::NAME, JSON_DETAIL_DESCRIBE(NAME), __VA_ARGS__)

// Declares the fields of TYPE, named by its own name in the model.
#define JSON_RECORD(TYPE, ...) JSON_RECORD_NAMED(TYPE, #TYPE, __VA_ARGS__)

// The same with an explicit type name ("" declares an anonymous record).
#define JSON_RECORD_NAMED(TYPE, NAME, ...)                                          \
  [[maybe_unused]] inline std::string_view JsonNameOf(const TYPE*) { return NAME; } \
  [[maybe_unused]] inline const auto& JsonFieldsOf(const TYPE*) {                   \
    using Self = TYPE;                                                              \
    static const auto fields = std::make_tuple(__VA_ARGS__);                        \
    return fields;                                                                  \
  }

// A record without fields.
#define JSON_EMPTY_RECORD(TYPE)                                                      \
  [[maybe_unused]] inline std::string_view JsonNameOf(const TYPE*) { return #TYPE; } \
  [[maybe_unused]] inline const auto& JsonFieldsOf(const TYPE*) {                    \
    static const std::tuple<> fields;                                                \
    return fields;                                                                   \
  }

#endif  // QSR_JSON_RECORD_H_
