// The stand-in server's data set: projects with their versions and vulnerable
// bill-of-materials entries, component versions with licences and upgrade
// guidance, and Brisq scan results, read once from a data set folder (layout
// in README.md) and indexed for the request handlers.
//
// Entries that are served as they stand (BOM entries, scan results, licences,
// guidance) are kept as compact JSON text, so a page is a concatenation of
// stored texts. Absolute addresses in the files are written with the
// placeholder {{BASE}}; SetBase puts the server's own base URL in its place
// once the listening port is known.
#ifndef QSR_TOOLS_STANDIN_DATASET_H_
#define QSR_TOOLS_STANDIN_DATASET_H_

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/record.h"
#include "json/types.h"
#include "util/error.h"

namespace standin {

inline constexpr std::string_view kBasePlaceholder = "{{BASE}}";

// Upgrade guidance of a component version (generic or for one origin): the
// two members as they are served; an empty text means none.
struct Guidance {
  json::Raw ShortTerm;
  json::Raw LongTerm;
};
JSON_RECORD(Guidance, JSON_FIELD(ShortTerm, "shortTerm"), JSON_FIELD(LongTerm, "longTerm"));

struct Origin {
  std::string Id;
  std::string Name;
  std::string ExternalId;
  json::Ref<Guidance> UpgradeGuidance;  // none: the component version's own guidance
};
JSON_RECORD(Origin, JSON_FIELD(Id, "id"), JSON_FIELD(Name, "name"),
            JSON_FIELD(ExternalId, "externalId"), JSON_FIELD(UpgradeGuidance, "upgradeGuidance"));

struct ComponentVersion {
  std::string ComponentId;
  std::string VersionId;
  std::string Identifier;  // e.g. maven:org.x:y:1.0, the key of the component search
  std::string ComponentName;
  std::string VersionName;
  json::Raw License;  // the "license" object as served
  json::Ref<Guidance> UpgradeGuidance;
  json::List<Origin> Origins;
};
JSON_RECORD(ComponentVersion, JSON_FIELD(ComponentId, "componentId"),
            JSON_FIELD(VersionId, "versionId"), JSON_FIELD(Identifier, "identifier"),
            JSON_FIELD(ComponentName, "componentName"), JSON_FIELD(VersionName, "versionName"),
            JSON_FIELD(License, "license"), JSON_FIELD(UpgradeGuidance, "upgradeGuidance"),
            JSON_FIELD(Origins, "origins"));

struct ProjectVersion {
  std::string Id;
  std::string VersionName;
  std::string VulnerableBom;     // file of the version's entries, relative to the data set folder
  std::vector<std::string> bom;  // the entries, loaded (not part of the file's record)
};
JSON_RECORD(ProjectVersion, JSON_FIELD(Id, "id"), JSON_FIELD(VersionName, "versionName"),
            JSON_FIELD(VulnerableBom, "vulnerableBom"));

struct Project {
  std::string Id;
  std::string Name;
  json::List<ProjectVersion> Versions;
};
JSON_RECORD(Project, JSON_FIELD(Id, "id"), JSON_FIELD(Name, "name"),
            JSON_FIELD(Versions, "versions"));

struct DataSet {
  std::string api_token;
  std::vector<Project> projects;
  std::vector<ComponentVersion> components;
  std::unordered_map<std::string, std::vector<std::string>> scans;  // scan id to result items

  // Indexes, filled by Load.
  std::unordered_map<std::string, size_t> project_by_id;
  std::unordered_map<std::string, size_t> component_by_path;  // "<cid>/<cvid>"
  std::unordered_map<std::string, size_t> component_by_identifier;

  // Replaces the placeholder in every stored text by `base` (no trailing "/").
  void SetBase(std::string_view base);

  const Project* FindProject(std::string_view id) const;
  const ProjectVersion* FindVersion(const Project& project, std::string_view id) const;
  const ComponentVersion* FindComponent(std::string_view cid, std::string_view cvid) const;
};

// Reads the data set folder `dir` into *out (replacing what it held).
util::Error LoadDataSet(const std::string& dir, DataSet* out);

}  // namespace standin

#endif  // QSR_TOOLS_STANDIN_DATASET_H_
