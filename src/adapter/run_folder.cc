// Run folder and scan report discovery, and the platform file access behind
// RealEnv.
//
// The newest run is picked by name alone: every scan names its folder after
// its start time in one fixed-width layout of digits and "-", so the greatest
// name in byte order is the newest run. Both the runs folder and the scan
// folder are listed through the Env, so a caller can stand in for the file
// system with one object.
#include "adapter/run_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "log/logger.h"
#include "util/file.h"
#include "util/format.h"
#include "util/path.h"
#include "util/regular_file.h"

namespace adapter {
namespace {

// One or more of 0-9 and "-": the names run folders are given.
bool isTimestampName(const std::string& name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return c == '-' || (c >= '0' && c <= '9'); });
}

// The part of `name` from its last "." on; empty when it has no ".".
std::string_view extension(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

}  // namespace

util::Error osReadFile(const std::string& path, size_t limit, std::string* content) {
  return util::ReadRegularFile(path, limit, content);
}

util::Error osReadDir(const std::string& path, std::vector<DirEntry>* entries) {
  entries->clear();
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return util::PathError("open", path, errno);
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(dir);
    if (!ent) {
      if (errno != 0) {
        int saved = errno;
        ::closedir(dir);
        entries->clear();
        return util::PathError("readdirent", path, saved);
      }
      break;
    }
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry;
    entry.name = name;
    if (ent->d_type == DT_UNKNOWN) {
      struct stat st;
      std::string full = util::JoinPath({path, name});
      entry.is_dir = ::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    } else {
      entry.is_dir = ent->d_type == DT_DIR;
    }
    entries->push_back(std::move(entry));
  }
  ::closedir(dir);
  std::sort(entries->begin(), entries->end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return {};
}

util::Error getQuarmondRunPath(const State& state, std::string* run_path) {
  return getQuarmondRunPath(SlotEnv(), state, run_path);
}

util::Error getQuarmondRunPath(Env& env, const State& state, std::string* run_path) {
  run_path->clear();
  std::string runs_path = util::JoinPath({state.Marrick.Results.Path, "runs"});

  std::vector<DirEntry> entries;
  if (util::Error err = env.ReadDir(runs_path, &entries)) {
    return util::Errorf("Unable to read marrick run path %v", err.message());
  }

  const std::string* newest = nullptr;
  for (const DirEntry& entry : entries) {
    if (!entry.is_dir || !isTimestampName(entry.name)) continue;
    if (!newest || *newest < entry.name) newest = &entry.name;
  }
  if (!newest) return util::Error::New("No timestamp folder present in marrick run folder");

  *run_path = util::JoinPath({runs_path, *newest});
  return {};
}

util::Error getScanReportFileImpl(const State& state, std::string* report_path) {
  return getScanReportFileImpl(SlotEnv(), state, report_path);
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
    if (extension(entry.name) != ".json") continue;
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
