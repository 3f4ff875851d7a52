// The model builder walks the run-time type descriptions of the state record
// breadth first. Each queued task is one field with its dotted path; a task
// either turns the basic fields below it into model entries (each needing a
// state tag of its own) or, under a state-tagged list or in types-only mode,
// describes the record's fields under Types. The walk only reads types, so
// the model is the same whatever the state document holds.
#include "sdk/model_builder.h"

#include <deque>
#include <map>
#include <vector>

#include "log/logger.h"
#include "util/format.h"
#include "util/utf8.h"

namespace sdk {

namespace {

using Kind = json::TypeDesc::Kind;

// One queued field of the walk.
struct bfsTask {
  std::string Namespace;
  const json::FieldDesc* Field;
  const json::TypeDesc* ParentType;
  bool OnlyParseType;
};

const std::vector<std::string_view>& supportedTypes() {
  static const std::vector<std::string_view> types = {"int",      "float", "string", "bool",
                                                      "[]string", "[]int", "[]bool", "[]float"};
  return types;
}

bool IsWordByte(unsigned char c) {
  return c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         c == '_';
}

// Upper-cases the first letter of every word of `part`; words are runs of
// letters, digits and underscores.
std::string TitleWords(std::string_view part) {
  std::string out;
  bool at_word_start = true;
  size_t i = 0;
  while (i < part.size()) {
    unsigned char c = static_cast<unsigned char>(part[i]);
    if (!IsWordByte(c)) {
      out += part[i++];
      at_word_start = true;
      continue;
    }
    uint32_t rune = 0;
    size_t n = util::DecodeRune(part.substr(i), &rune);
    if (n == 0) n = 1;
    std::string_view ch = part.substr(i, n);
    out += at_word_start ? util::ToUpperUnicode(ch) : std::string(ch);
    at_word_start = false;
    i += n;
  }
  return out;
}

// The name of an anonymous record at `ns`: quarmondsca.scan gives
// QuarmondscaScan; a trailing map segment is dropped first.
std::string NameFromNamespace(std::string_view ns) {
  if (ns.size() >= 2 && ns.substr(ns.size() - 2) == ".*") ns.remove_suffix(2);
  std::string name;
  while (true) {
    size_t dot = ns.find('.');
    name += TitleWords(ns.substr(0, dot));
    if (dot == std::string_view::npos) break;
    ns.remove_prefix(dot + 1);
  }
  return name;
}

std::string_view TrimMapSuffix(std::string_view path) {
  if (path.size() >= 2 && path.substr(path.size() - 2) == ".*") path.remove_suffix(2);
  return path;
}

const json::TypeDesc& Deref(const json::TypeDesc& t) {
  return t.kind == Kind::kPointer ? t.elem() : t;
}

std::string Describe(const json::TypeDesc& record, const json::FieldDesc& field) {
  std::string description;
  if (util::Error err = parseDescription(record, field, &description)) {
    logging::Warn(err.message());
  }
  return description;
}

// The record whose fields the task's field leads to (through a list, a
// pointer or the values of a map) and the namespace of those fields; an
// error for a field whose type the model cannot describe.
util::Error RecordOfTask(const bfsTask& task, const json::TypeDesc** record, std::string* ns) {
  const json::FieldDesc& field = *task.Field;
  const bool tagged = !field.state_tag.empty();
  const json::TypeDesc* t = &field.type();
  if (isArrayType(*t)) {
    if (!tagged && !task.OnlyParseType) {
      return util::Errorf("parse %s of type %s error: array custom type must have state tag",
                          task.Namespace, ombrinTypeName(task.Namespace, *t));
    }
    t = &t->elem();
  }
  t = &Deref(*t);

  *ns = task.Namespace;
  if (isMapType(*t)) {
    *ns += ".*";
    t = &Deref(t->elem());
    if (tagged) {
      return util::Errorf("parse %s of type %s error: map field cannot have state tag",
                          task.Namespace, ombrinTypeName(*ns, *t));
    }
    if (t->kind != Kind::kRecord) {
      return util::Errorf("parse %s of type %s error: map value must be a struct", task.Namespace,
                          ombrinTypeName(*ns, *t));
    }
  }
  if (t->kind != Kind::kRecord) {
    // Lists of lists, lists of maps and raw or loose values have no fields
    // to describe and no name the model could give them.
    return util::Errorf("parse %s of type %s error: unsupported field type", task.Namespace,
                        ombrinTypeName(*ns, *t));
  }
  *record = t;
  return {};
}

// One task of the walk: describes or models the fields of the record that
// the task's field leads to, and queues the fields that are not leaves.
util::Error RunTask(const bfsTask& task, AdapterModel* model, std::deque<bfsTask>* queue) {
  const json::FieldDesc& field = *task.Field;
  const bool tagged = !field.state_tag.empty();
  const json::TypeDesc* t = nullptr;
  std::string ns;
  if (util::Error err = RecordOfTask(task, &t, &ns)) return err;

  // A state-tagged list, or record, is one model entry standing for
  // everything below it: its record and every record further down are
  // described under Types only.
  const bool whole = tagged && !task.OnlyParseType;
  const bool detail = task.OnlyParseType || tagged;
  std::map<std::string, CustomField> entries;
  for (const json::FieldDesc& sub : t->fields) {
    std::optional<std::string> key = getValidJSONTag(*t, sub);
    if (!key) continue;
    std::string path = makeNamespace(ns, *key);
    if (detail) {
      CustomField entry;
      if (util::Error err = createCustomField(path, *t, sub, &entry)) return err;
      entries[*key] = std::move(entry);
    }
    if (!IsSupportedTypes(ombrinTypeName("", sub.type()))) {
      queue->push_back(bfsTask{path, &sub, t, detail});
    } else if (!detail) {
      if (util::Error err = addFieldToModel(path, model, *t, sub)) return err;
    }
  }
  if (detail) {
    (*model->Types)[ombrinTypeName(ns, *t)] = std::move(entries);
  }
  if (whole) {
    return addFieldToModel(task.Namespace, model, *task.ParentType, field);
  }
  return {};
}

}  // namespace

std::string ombrinTypeName(std::string_view ns, const json::TypeDesc& type) {
  switch (type.kind) {
    case Kind::kRecord:
      if (!type.name.empty()) return std::string(type.name);
      return ns.empty() ? std::string() : NameFromNamespace(ns);
    case Kind::kPointer:
      return ombrinTypeName(ns, type.elem());
    case Kind::kList:
      return "[]" + ombrinTypeName(ns, type.elem());
    case Kind::kMap: {
      const json::TypeDesc& value = Deref(type.elem());
      if (value.kind == Kind::kRecord) return ombrinTypeName(ns, value);
      return "map[string]" + ombrinTypeName(ns, type.elem());
    }
    default:
      return std::string(type.name);
  }
}

std::optional<std::string> getValidJSONTag(const json::TypeDesc& record,
                                           const json::FieldDesc& field) {
  std::string_view key = field.json_tag.substr(0, field.json_tag.find(','));
  if (key == "-") return std::nullopt;
  if (key.empty()) {
    logging::Warnf("Field %s in %s do not have JSON tag", field.name, record.name);
    return std::nullopt;
  }
  return std::string(key);
}

util::Error getValidStateTag(std::string_view path, const json::FieldDesc& field, StateTag* tag) {
  *tag = StateTag{};
  std::string_view value = field.state_tag;
  if (value.empty()) return {};
  std::vector<std::string_view> parts;
  std::string_view rest = value;
  while (true) {
    size_t comma = rest.find(',');
    parts.push_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (parts.size() > 2) {
    return util::Errorf(
        "parse resource '%s' state tag '%s' error: the correct syntax should be "
        "'state:\"stateType[,sensitive]\"' or 'state:\"sensitive\"'",
        path, value);
  }
  if (parts.size() == 2) {
    if (parts[1] != "sensitive") {
      return util::Errorf(
          "parse resource '%s' state tag error: invalid sensitive tag '%s', it can only be "
          "'sensitive'",
          path, parts[1]);
    }
    tag->state_type = std::string(parts[0]);
    tag->sensitive = true;
    return {};
  }
  if (parts[0] == "sensitive") {
    tag->sensitive = true;
  } else {
    tag->state_type = std::string(parts[0]);
  }
  return {};
}

util::Error parseDescription(const json::TypeDesc& record, const json::FieldDesc& field,
                             std::string* description) {
  description->clear();
  std::string method = std::string(field.name) + "Desc";
  json::Description found = field.describe();
  switch (found.status) {
    case json::Description::kFound:
      *description = std::move(found.text);
      return {};
    case json::Description::kMissing:
      return util::Errorf(
          "cant find description method for %s, please define a method '%s() string' in %s",
          field.name, method, record.name);
    case json::Description::kWrongSignature:
      break;
  }
  return util::Errorf("wrong signature of %s.%s, should be '%s() string'", record.name, method,
                      method);
}

util::Error createCustomField(std::string_view path, const json::TypeDesc& record,
                              const json::FieldDesc& field, CustomField* entry) {
  StateTag tag;
  if (util::Error err = getValidStateTag(path, field, &tag)) return err;
  entry->Description = Describe(record, field);
  entry->Type = ombrinTypeName(path, field.type());
  entry->IsSensitive = tag.sensitive;
  return {};
}

util::Error addFieldToModel(std::string_view path, AdapterModel* model,
                            const json::TypeDesc& record, const json::FieldDesc& field) {
  StateTag tag;
  if (util::Error err = getValidStateTag(path, field, &tag)) return err;
  if (tag.state_type.empty()) {
    return util::Errorf("add resource '%s' to model error: should have state tag", path);
  }
  if (tag.state_type == "in") {
    json::Present(model->Config.In).emplace_back(path);
  } else if (tag.state_type == "out") {
    json::Present(model->Config.Out).emplace_back(path);
  } else {
    return util::Errorf(
        "parse state type of resource '%s' error: invalid state type '%s', available types are "
        "'in' or 'out'",
        path, tag.state_type);
  }
  CustomField entry;
  entry.Description = Describe(record, field);
  entry.Type = ombrinTypeName(path, field.type());
  entry.IsSensitive = tag.sensitive;
  if (!model->Model) model->Model.emplace();
  (*model->Model)[std::string(TrimMapSuffix(path))] = std::move(entry);
  return {};
}

std::string makeNamespace(std::string_view ns, std::string_view key) {
  if (ns.empty()) return std::string(key);
  std::string path(ns);
  path += '.';
  path += key;
  return path;
}

bool isArrayType(const json::TypeDesc& type) { return type.kind == Kind::kList; }

bool isMapType(const json::TypeDesc& type) { return type.kind == Kind::kMap; }

bool IsSupportedTypes(std::string_view type_name) {
  for (std::string_view t : supportedTypes()) {
    if (t == type_name) return true;
  }
  return false;
}

util::Error ParseStructTags(AdapterModel* model, const json::TypeDesc& state) {
  if (!model->Types) model->Types.emplace();
  if (!model->Model) model->Model.emplace();
  const json::TypeDesc& root = Deref(state);
  if (root.kind != Kind::kRecord) {
    return util::Errorf("The state %s should be a pointer to a struct", ombrinTypeName("", state));
  }

  std::deque<bfsTask> queue;
  for (const json::FieldDesc& field : root.fields) {
    std::optional<std::string> key = getValidJSONTag(root, field);
    if (!key || *key == "adapters" || *key == "stages") continue;
    if (IsSupportedTypes(ombrinTypeName("", field.type()))) {
      return util::Errorf("cannot have first level resources: %s", field.name);
    }
    queue.push_back(bfsTask{*key, &field, &root, false});
  }
  while (!queue.empty()) {
    bfsTask task = std::move(queue.front());
    queue.pop_front();
    if (util::Error err = RunTask(task, model, &queue)) return err;
  }
  return {};
}

}  // namespace sdk
