// Run-time descriptions of record types, generated from the same record
// declarations that drive reading and writing. The model builder walks these:
// type names, fields in declaration order with their json and state tags,
// element types, and each field's description lookup.
#ifndef QSR_JSON_TYPEDESC_H_
#define QSR_JSON_TYPEDESC_H_

#include <string_view>
#include <type_traits>
#include <vector>

#include "json/decode.h"
#include "json/record.h"
#include "json/types.h"

namespace json {

struct TypeDesc;
using TypeDescFn = const TypeDesc& (*)();

struct FieldDesc {
  std::string_view name;       // declared field name
  std::string_view json_tag;   // as declared; empty means no json tag
  std::string_view state_tag;  // empty means no state tag
  TypeDescFn type;
  Description (*describe)();
};

struct TypeDesc {
  enum class Kind { kString, kInt, kBool, kFloat, kRecord, kList, kPointer, kMap, kRaw, kAny };
  Kind kind;
  // For records the declared name (empty for an anonymous record); for the
  // basic kinds "string", "int", "bool", "float".
  std::string_view name;
  TypeDescFn elem = nullptr;     // list element, pointee, map value
  std::vector<FieldDesc> fields;  // records only, in declaration order
};

template <class T>
const TypeDesc& TypeDescOf();

namespace detail {

template <class T>
TypeDesc MakeTypeDesc() {
  using K = TypeDesc::Kind;
  if constexpr (IsRecord<T>) {
    TypeDesc d{K::kRecord, NameOf<T>(), nullptr, {}};
    ForEachField<T>([&](const auto& f) {
      using M = typename std::decay_t<decltype(f)>::Member;
      d.fields.push_back(FieldDesc{f.name, f.json_tag, f.state_tag, &TypeDescOf<M>, f.describe});
    });
    return d;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return {K::kString, "string", nullptr, {}};
  } else if constexpr (std::is_same_v<T, bool>) {
    return {K::kBool, "bool", nullptr, {}};
  } else if constexpr (std::is_integral_v<T>) {
    return {K::kInt, "int", nullptr, {}};
  } else if constexpr (std::is_floating_point_v<T>) {
    return {K::kFloat, "float", nullptr, {}};
  } else if constexpr (std::is_same_v<T, Raw>) {
    return {K::kRaw, "json.RawMessage", nullptr, {}};
  } else if constexpr (std::is_same_v<T, Any>) {
    return {K::kAny, "interface {}", nullptr, {}};
  } else if constexpr (IsOptionalVector<T>::value) {
    return {K::kList, "", &TypeDescOf<typename IsOptionalVector<T>::Elem>, {}};
  } else if constexpr (IsOptionalMap<T>::value) {
    return {K::kMap, "", &TypeDescOf<typename IsOptionalMap<T>::Elem>, {}};
  } else if constexpr (IsSharedPtr<T>::value) {
    return {K::kPointer, "", &TypeDescOf<typename IsSharedPtr<T>::Elem>, {}};
  } else {
    static_assert(sizeof(T) == 0, "type not supported by the type descriptions");
  }
}

}  // namespace detail

// The description of T, made once on first use.
template <class T>
const TypeDesc& TypeDescOf() {
  static const TypeDesc desc = detail::MakeTypeDesc<T>();
  return desc;
}

}  // namespace json

#endif  // QSR_JSON_TYPEDESC_H_
