// The model builder: fills In, Out, Types and Model of an AdapterModel by a
// breadth-first walk over the declarations of the adapter's state record
// (json tags, state tags, description methods), never its values.
//
// A basic field reached through records and maps alone becomes a model
// entry and must carry a state tag ("in" or "out", optionally ",sensitive").
// A state-tagged list becomes one model entry, and the record under it, with
// every record below that, is described under Types. A map level adds the
// path segment "*".
#ifndef QSR_SDK_MODEL_BUILDER_H_
#define QSR_SDK_MODEL_BUILDER_H_

#include <optional>
#include <string>
#include <string_view>

#include "json/typedesc.h"
#include "sdk/model.h"
#include "util/error.h"

namespace sdk {

// The walk over a state record described by `state`. Warnings (a field
// without a json tag, a missing or ill-formed description method) are logged
// and the walk goes on. On an error the model is left partly filled and must
// not be printed.
util::Error ParseStructTags(AdapterModel* model, const json::TypeDesc& state);

// The model builder for state record type T (the runtime's default parseFn).
template <class T>
util::Error parseStructTagsFromState(AdapterModel* model, const T& /*state*/) {
  return ParseStructTags(model, json::TypeDescOf<T>());
}

// The steps of the walk, each usable on its own.

// The model type name of `type`: "string", "int", "bool", "float", a record's
// declared name, "[]" + element name for a list, the pointee's name for a
// pointer, the record's name for a map of records ("map[string]" + value name
// for other maps). An anonymous record is named from a non-empty `ns`.
std::string ombrinTypeName(std::string_view ns, const json::TypeDesc& type);

// The field's JSON key, or none when the field takes no part in the model
// (tag "-": silently; no key: after the warning "Field %s in %s do not have
// JSON tag").
std::optional<std::string> getValidJSONTag(const json::TypeDesc& record,
                                           const json::FieldDesc& field);

struct StateTag {
  std::string state_type;  // empty when the tag names none
  bool sensitive = false;
};
// Splits the field's state tag; `path` names the field in the errors.
util::Error getValidStateTag(std::string_view path, const json::FieldDesc& field, StateTag* tag);

// The field's description text, or an error naming the missing or ill-formed
// description method (callers log it as a warning and use "").
util::Error parseDescription(const json::TypeDesc& record, const json::FieldDesc& field,
                             std::string* description);

// One entry of Types for a field of `record` at `path`.
util::Error createCustomField(std::string_view path, const json::TypeDesc& record,
                              const json::FieldDesc& field, CustomField* entry);

// Adds the path to Config.In or Config.Out and sets its Model entry.
util::Error addFieldToModel(std::string_view path, AdapterModel* model,
                            const json::TypeDesc& record, const json::FieldDesc& field);

// `key` alone when `ns` is empty, else ns + "." + key.
std::string makeNamespace(std::string_view ns, std::string_view key);

bool isArrayType(const json::TypeDesc& type);
bool isMapType(const json::TypeDesc& type);
// Membership in the basic type names: "int", "float", "string", "bool",
// "[]string", "[]int", "[]bool", "[]float".
bool IsSupportedTypes(std::string_view type_name);

}  // namespace sdk

#endif  // QSR_SDK_MODEL_BUILDER_H_
