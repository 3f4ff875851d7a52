// Reading the data set folder: server.json names the token, the projects and
// their versions (each version names its BOM file); components.json lists the
// component versions; scans/<scan id>.json holds one scan's result items.
// Texts kept for serving are compacted once here.
#include "tools/standin/dataset.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "json/decode.h"
#include "json/writer.h"
#include "util/file.h"
#include "util/format.h"
#include "util/path.h"

namespace standin {

namespace {

// Loads a folder into a DataSet and answers lookups on it. LoadDataSet decodes the files, compacts
// the raw JSON texts and fills the indexes, which hold positions in the projects and components
// vectors. SetBase then puts the base URL into the stored texts. The Find methods return pointers
// into the stored records, or null when nothing matches, so these pointers last only while the
// vectors stay unchanged.
struct ServerFile {
  std::string ApiToken;
  json::List<Project> Projects;
};
JSON_RECORD(ServerFile, JSON_FIELD(ApiToken, "apiToken"), JSON_FIELD(Projects, "projects"));

// Validates and compacts one stored JSON text in place; "null" becomes empty.
util::Error Compact(std::string* text) {
  if (text->empty() || *text == "null") {
    text->clear();
    return {};
  }
  json::Writer w(json::Writer::Form::kCompact);
  if (util::Error err = w.Raw(*text)) return err;
  *text = w.Take();
  return {};
}

util::Error CompactGuidance(json::Ref<Guidance>& g) {
  if (!g) return {};
  if (util::Error err = Compact(&g->ShortTerm.text)) return err;
  return Compact(&g->LongTerm.text);
}

// Reads a file holding a JSON array into compact element texts.
util::Error LoadItems(const std::string& path, std::vector<std::string>* out) {
  std::string text;
  if (util::Error err = util::ReadFile(path, &text)) return err;
  json::List<json::Raw> items;
  if (util::Error err = json::Decode(text, &items)) return util::Errorf("parse %s: %w", path, err);
  out->clear();
  out->reserve(json::Elems(items).size());
  for (const auto& item : json::Elems(items)) {
    std::string t = item.text;
    if (util::Error err = Compact(&t)) return util::Errorf("parse %s: %w", path, err);
    // A null element is empty after Compact and is dropped, so an array of one object and one null
    // gives one item and counts as one in a listing.
    if (!t.empty()) out->push_back(std::move(t));
  }
  return {};
}

void ReplaceAll(std::string* s, std::string_view from, std::string_view to) {
  size_t pos = s->find(from);
  if (pos == std::string::npos) return;
  std::string out;
  out.reserve(s->size() + 4 * to.size());
  size_t last = 0;
  // Copies the stretch before each match, then `to`, and goes on searching behind the match in the
  // old text. Inserted text is therefore not searched again, even if it contains `from`. `from`
  // must not be empty, or the search would not advance.
  while (pos != std::string::npos) {
    out.append(*s, last, pos - last);
    out.append(to);
    last = pos + from.size();
    pos = s->find(from, last);
  }
  out.append(std::string_view(*s).substr(last));
  *s = std::move(out);
}

}  // namespace

// Starts from an empty DataSet, so nothing of an earlier load remains. The first error ends the
// load and can leave `out` partly filled; use it only after success.
util::Error LoadDataSet(const std::string& dir, DataSet* out) {
  *out = DataSet{};
  std::string text;
  std::string server_path = util::JoinPath({dir, "server.json"});
  if (util::Error err = util::ReadFile(server_path, &text)) return err;
  ServerFile server;
  if (util::Error err = json::Decode(text, &server))
    return util::Errorf("parse %s: %w", server_path, err);
  out->api_token = server.ApiToken;
  out->projects = json::Elems(server.Projects);
  for (size_t i = 0; i < out->projects.size(); ++i) {
    Project& p = out->projects[i];
    out->project_by_id.emplace(p.Id, i);
    for (ProjectVersion& v : json::Present(p.Versions)) {
      // A version that names no BOM file keeps an empty list.
      if (v.VulnerableBom.empty()) continue;
      if (util::Error err = LoadItems(util::JoinPath({dir, v.VulnerableBom}), &v.bom)) return err;
    }
  }

  std::string components_path = util::JoinPath({dir, "components.json"});
  // Unlike server.json, this file may be absent; there are then no components to find.
  if (std::filesystem::exists(components_path)) {
    if (util::Error err = util::ReadFile(components_path, &text)) return err;
    json::List<ComponentVersion> components;
    if (util::Error err = json::Decode(text, &components))
      return util::Errorf("parse %s: %w", components_path, err);
    out->components = json::Elems(components);
    for (size_t i = 0; i < out->components.size(); ++i) {
      ComponentVersion& c = out->components[i];
      util::Error err = Compact(&c.License.text);
      // The `!err` tests keep the first error and skip the remaining work, so one check after the
      // loop covers the license and all guidance texts.
      if (!err) err = CompactGuidance(c.UpgradeGuidance);
      for (Origin& o : json::Present(c.Origins)) {
        if (!err) err = CompactGuidance(o.UpgradeGuidance);
      }
      if (err)
        return util::Errorf("parse %s: component %s: %w", components_path, c.Identifier, err);
      // FindComponent must build its key in exactly this form: ids "a" and "b" give "a/b".
      out->component_by_path.emplace(c.ComponentId + "/" + c.VersionId, i);
      out->component_by_identifier.emplace(c.Identifier, i);
    }
  }

  std::string scans_dir = util::JoinPath({dir, "scans"});
  std::error_code ec;
  if (std::filesystem::is_directory(scans_dir, ec)) {
    for (const auto& entry : std::filesystem::directory_iterator(scans_dir, ec)) {
      if (entry.path().extension() != ".json") continue;
      std::vector<std::string> items;
      if (util::Error err = LoadItems(entry.path().string(), &items)) return err;
      // The file name without its extension is the scan id, so 42.json is found under "42".
      out->scans[entry.path().stem().string()] = std::move(items);
    }
    // A folder that cannot be opened gives an empty range and sets ec, so without this check the
    // failure would look like a folder with no scans.
    if (ec) return util::Errorf("list %s: %s", scans_dir, ec.message());
  }
  return {};
}

// Works on the stored texts in place and without a lock, so it belongs between loading and
// serving. The placeholders are gone afterwards: a second call with another base would find
// nothing to replace and leave the first base standing.
void DataSet::SetBase(std::string_view base) {
  auto fix = [&](std::string* s) { ReplaceAll(s, kBasePlaceholder, base); };
  auto fix_guidance = [&](json::Ref<Guidance>& g) {
    if (!g) return;
    fix(&g->ShortTerm.text);
    fix(&g->LongTerm.text);
  };
  for (Project& p : projects) {
    for (ProjectVersion& v : json::Present(p.Versions)) {
      for (std::string& item : v.bom) fix(&item);
    }
  }
  for (ComponentVersion& c : components) {
    fix(&c.License.text);
    fix_guidance(c.UpgradeGuidance);
    for (Origin& o : json::Present(c.Origins)) fix_guidance(o.UpgradeGuidance);
  }
  for (auto& [id, items] : scans) {
    for (std::string& item : items) fix(&item);
  }
}

const Project* DataSet::FindProject(std::string_view id) const {
  auto it = project_by_id.find(std::string(id));
  return it == project_by_id.end() ? nullptr : &projects[it->second];
}

const ProjectVersion* DataSet::FindVersion(const Project& project, std::string_view id) const {
  // Versions have no index, so the list is walked and the first match wins. The search stays
  // within the given project; a version id of another project gives null.
  for (const ProjectVersion& v : json::Elems(project.Versions)) {
    if (v.Id == id) return &v;
  }
  return nullptr;
}

const ComponentVersion* DataSet::FindComponent(std::string_view cid, std::string_view cvid) const {
  std::string key;
  key.reserve(cid.size() + 1 + cvid.size());
  key.append(cid).append("/").append(cvid);
  auto it = component_by_path.find(key);
  return it == component_by_path.end() ? nullptr : &components[it->second];
}

}  // namespace standin
