// The model of an adapter's inputs and outputs, printed with the `model`
// switch: its name and type, a stage placeholder, the command that starts
// it, the state paths it reads ("in") and writes ("out"), and a description
// and type name per path ("model") and per field of the record types under
// list-typed paths ("types"). The model builder (model_builder.h) fills it.
#ifndef QSR_SDK_MODEL_H_
#define QSR_SDK_MODEL_H_

#include <map>
#include <string>

#include "json/record.h"
#include "json/types.h"

namespace sdk {

struct CustomField {
  std::string Description;
  std::string Type;
  bool IsSensitive = false;
};
JSON_RECORD(CustomField, JSON_FIELD(Description, "description"), JSON_FIELD(Type, "type"),
            JSON_FIELD(IsSensitive, "isSensitive,omitempty"));

struct AdapterConfig {
  json::List<std::string> Command;
  json::List<std::string> In;   // absent (written null) until a path is added
  json::List<std::string> Out;  // likewise
};
JSON_RECORD(AdapterConfig, JSON_FIELD(Command, "command"), JSON_FIELD(In, "in"),
            JSON_FIELD(Out, "out"));

struct AdapterModel {
  std::string Name;
  std::string Type;
  std::string Stage;
  AdapterConfig Config;
  json::Map<json::Map<CustomField>> Types;  // present (written {}) from NewAdapterModel on
  json::Map<CustomField> Model;             // likewise
};
JSON_RECORD(AdapterModel, JSON_FIELD(Name, "name"), JSON_FIELD(Type, "type"),
            JSON_FIELD(Stage, "stage"), JSON_FIELD(Config, "config"), JSON_FIELD(Types, "types"),
            JSON_FIELD(Model, "model"));

// The last element of the program path the process was started with: the
// directory part removed, the extension kept.
std::string GetCommandName();

// A new model: Stage "STAGE_PLACE_HOLDER", Command holding GetCommandName(),
// empty (present) Types and Model, no in or out paths, empty name and type.
AdapterModel NewAdapterModel();

}  // namespace sdk

#endif  // QSR_SDK_MODEL_H_
