// The JSON line form. Members are collected into a byte-ordered map first so
// the fields and the three fixed members come out in one sorted run. A field
// named like a fixed member ("level", "msg", "time") is kept under
// "fields.<name>" rather than being overwritten.
#include "json/writer.h"
#include "log/writers.h"

namespace logging {
namespace {

void WriteField(json::Writer* w, const FieldValue& v) {
  switch (v.kind) {
    case FieldValue::Kind::kText:
      w->String(v.text);
      return;
    case FieldValue::Kind::kInt:
      w->Int(v.number);
      return;
    case FieldValue::Kind::kError:
      if (v.error) {
        w->String(v.error.message());
      } else {
        w->Null();
      }
      return;
    case FieldValue::Kind::kTextList:
      w->BeginArray();
      for (const auto& s : v.texts) w->String(s);
      w->EndArray();
      return;
    case FieldValue::Kind::kMixedList:
      w->BeginArray();
      for (const auto& item : v.mixed) {
        if (const auto* s = std::get_if<std::string>(&item)) {
          w->String(*s);
        } else {
          w->Int(std::get<int64_t>(item));
        }
      }
      w->EndArray();
      return;
  }
}

}  // namespace

std::string FormatJSONLine(const Entry& entry) {
  Fields members;
  for (const auto& [key, value] : entry.fields) {
    bool clash = key == "level" || key == "msg" || key == "time";
    members[clash ? "fields." + key : key] = value;
  }
  members["level"] = FieldValue::Text(LevelName(entry.level));
  members["msg"] = FieldValue::Text(entry.message);
  members["time"] = FieldValue::Text(FormatLogTime(entry.time));

  json::Writer w(json::Writer::Form::kCompact);
  w.BeginObject();
  for (const auto& [key, value] : members) {
    w.Key(key);
    WriteField(&w, value);
  }
  w.EndObject();
  return w.Take() + "\n";
}

}  // namespace logging
