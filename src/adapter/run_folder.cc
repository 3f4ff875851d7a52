// Run folder and scan report discovery.
//
// The newest run is picked by name alone: every scan names its folder after
// its start time in one fixed-width layout of digits and "-", so the greatest
// name in byte order is the newest run. Both the runs folder and the scan
// folder are listed through the Env, so a caller can stand in for the file
// system with one object.
#include "adapter/run_folder.h"

#include <algorithm>
#include <string_view>

#include "log/logger.h"
#include "util/format.h"
#include "util/path.h"

namespace adapter {
namespace {

// One or more of 0-9 and "-": the names run folders are given.
bool IsTimestampName(const std::string& name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return c == '-' || (c >= '0' && c <= '9'); });
}

// The part of `name` from its last "." on; empty when it has no ".".
std::string_view Extension(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

}  // namespace

util::Error getQuarmondRunPath(Env& env, const State& state, std::string* run_path) {
  run_path->clear();
  std::string runs_path = util::JoinPath({state.Marrick.Results.Path, "runs"});

  std::vector<DirEntry> entries;
  if (util::Error err = env.ReadDir(runs_path, &entries)) {
    return util::Errorf("Unable to read marrick run path %v", err.message());
  }

  const std::string* newest = nullptr;
  for (const DirEntry& entry : entries) {
    if (!entry.is_dir || !IsTimestampName(entry.name)) continue;
    if (!newest || *newest < entry.name) newest = &entry.name;
  }
  if (!newest) return util::Error::New("No timestamp folder present in marrick run folder");

  *run_path = util::JoinPath({runs_path, *newest});
  return {};
}

util::Error getScanReportFileImpl(Env& env, const State& state, std::string* report_path) {
  report_path->clear();
  std::string run_path;
  if (util::Error err = getQuarmondRunPath(env, state, &run_path)) return err;

  std::string scan_path = util::JoinPath({run_path, "scan"});
  std::vector<DirEntry> entries;
  if (util::Error err = env.ReadDir(scan_path, &entries)) {
    return util::Errorf("read directory %s error: %s", scan_path, err.message());
  }

  std::string current;
  for (const DirEntry& entry : entries) {
    if (Extension(entry.name) != ".json") continue;
    std::string path = util::JoinPath({scan_path, entry.name});
    if (!current.empty()) {
      logging::Warnf("duplicate report file found in %s : %s", scan_path, path);
    }
    current = std::move(path);
  }
  *report_path = std::move(current);
  return {};
}

}  // namespace adapter
