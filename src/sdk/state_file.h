// The state document's envelope and its two work queues.
//
// The document is one JSON object: "data" holds the adapter's own record T,
// "schema" and "types" are entries the orchestrator put there (carried from
// reading to writing unchanged apart from normalisation), and "adapters" and
// "stages" are the work queues. The envelope is a record like any other, so
// json::Decode and json::EncodeIndented read and write it by the usual
// rules; because it is a template, its descriptor functions are written out
// by hand below in the shape JSON_RECORD expands to.
//
// The orchestrator's log options are a second, independent reading of the
// same document ("data" / "ombrin" / "log"), declared here as their own
// small records.
#ifndef QSR_SDK_STATE_FILE_H_
#define QSR_SDK_STATE_FILE_H_

#include <string>
#include <vector>

#include "json/record.h"
#include "json/types.h"

namespace sdk {

// A "schema" entry; empty members are left out when written.
struct Schema {
  std::string Description;
  std::string Type;
  bool IsSensitive = false;
};
JSON_RECORD(Schema, JSON_FIELD(Description, "description,omitempty"),
            JSON_FIELD(Type, "type,omitempty"), JSON_FIELD(IsSensitive, "isSensitive,omitempty"));

// A field of a "types" entry; all three members are always written.
struct Field {
  std::string Description;
  std::string Type;
  bool IsSensitive = false;
};
JSON_RECORD(Field, JSON_FIELD(Description, "description"), JSON_FIELD(Type, "type"),
            JSON_FIELD(IsSensitive, "isSensitive"));

// The queue interface handed to an adapter's callback. Each operation takes
// any number of entries (none included): `q.DeQueStages({"build", "test"})`.
template <class T>
class SDKState {
 public:
  virtual ~SDKState() = default;
  // Removes every queued adapter entry whose raw text, lower-cased, equals
  // one of the given texts lower-cased. Entries read from the document keep
  // their exact white space, so the same text must be given to remove them.
  virtual void DeQueAdapters(const std::vector<json::Raw>& entries) = 0;
  // Removes every queued stage equal to one of the names, ignoring case.
  virtual void DeQueStages(const std::vector<std::string>& names) = 0;
  // Appends the entries in the order given; duplicates are kept.
  virtual void QueueUpAdapters(const std::vector<json::Raw>& entries) = 0;
  virtual void QueueUpStages(const std::vector<std::string>& names) = 0;
};

// The queue edits behind the envelope's operations.
void DeQueRaw(json::List<json::Raw>* queue, const std::vector<json::Raw>& entries);
void DeQueText(json::List<std::string>* queue, const std::vector<std::string>& names);

// The envelope. Data is absent only after a document that set "data" to
// null; the runtime gives it a fresh record before the callback runs.
template <class T>
struct stateFile : SDKState<T> {
  json::Ref<T> Data;
  json::Map<json::Ref<sdk::Schema>> Schema;
  json::Map<json::Map<sdk::Field>> Types;
  json::List<json::Raw> Adapters;
  json::List<std::string> Stages;

  void DeQueAdapters(const std::vector<json::Raw>& entries) override {
    DeQueRaw(&Adapters, entries);
  }
  void DeQueStages(const std::vector<std::string>& names) override { DeQueText(&Stages, names); }
  void QueueUpAdapters(const std::vector<json::Raw>& entries) override {
    if (entries.empty()) return;
    auto& q = json::Present(Adapters);
    q.insert(q.end(), entries.begin(), entries.end());
  }
  void QueueUpStages(const std::vector<std::string>& names) override {
    if (names.empty()) return;
    auto& q = json::Present(Stages);
    q.insert(q.end(), names.begin(), names.end());
  }
};

template <class T>
std::string_view JsonNameOf(const stateFile<T>* /*tag*/) {
  return "stateFile";
}
template <class T>
const auto& JsonFieldsOf(const stateFile<T>* /*tag*/) {
  using Self = stateFile<T>;
  static const auto fields = std::make_tuple(
      JSON_FIELD(Data, "data,omitempty"), JSON_FIELD(Schema, "schema,omitempty"),
      JSON_FIELD(Types, "types,omitempty"), JSON_FIELD(Adapters, "adapters,omitempty"),
      JSON_FIELD(Stages, "stages,omitempty"));
  return fields;
}

// The orchestrator's log options: "data" / "ombrin" / "log".
struct logOption {
  bool Debug = false;
  bool JSONLog = false;
  bool NewLog = false;
};
JSON_RECORD(logOption, JSON_FIELD(Debug, "debug"), JSON_FIELD(JSONLog, "jsonlog"),
            JSON_FIELD(NewLog, "newlog"));

struct ombrin {
  logOption Log;
};
JSON_RECORD(ombrin, JSON_FIELD(Log, "log"));

struct OmbrinOption {
  ombrin Ombrin;
};
JSON_RECORD(OmbrinOption, JSON_FIELD(Ombrin, "ombrin"));

// The whole document as the options reading sees it.
struct ombrinDocument {
  OmbrinOption Data;
};
JSON_RECORD_NAMED(ombrinDocument, "", JSON_FIELD(Data, "data"));

}  // namespace sdk

#endif  // QSR_SDK_STATE_FILE_H_
