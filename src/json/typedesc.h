// Run-time descriptions of record types, generated from the same record
// declarations that drive reading and writing. The model builder walks these:
// type names, fields in declaration order with their json and state tags,
// element types, and each field's description lookup.
#ifndef QSR_JSON_TYPEDESC_H_
#define QSR_JSON_TYPEDESC_H_

#include <string_view>
#include <vector>

#include "json/record.h"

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
  TypeDescFn elem = nullptr;      // list element, pointee, map value
  std::vector<FieldDesc> fields;  // records only, in declaration order
};

// The description of T, made once on first use. Each value kind gives its
// own (ValueTraits<T>::Describe); the definition stands after the kinds in
// json/value_traits.h.
template <class T>
const TypeDesc& TypeDescOf();

}  // namespace json

#include "json/value_traits.h"  // IWYU pragma: export (defines TypeDescOf)

#endif  // QSR_JSON_TYPEDESC_H_
