// The platform's Env and the Env's defaults for the operations that are
// built on the others.
#include "adapter/env.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "adapter/run_folder.h"
#include "adapter/server_access.h"
#include "util/file.h"
#include "util/path.h"
#include "util/regular_file.h"

namespace adapter {

std::shared_ptr<util::Clock> Env::Time() { return util::SystemClock(); }

apiclient::DoReqFn Env::DoReqOf(apiclient::APIClientImpl& client) {
  return [&client](const apiclient::RequestMeta& req, const apiclient::Target& result,
                   const apiclient::Target& failure, apiclient::ResponsePtr* response) {
    return client.DoReq(req, result, failure, response);
  };
}

util::Error Env::CreateBearerToken(apiclient::APIClientImpl& client, const std::string& api_token,
                                   std::string* bearer_token) {
  return createBearerToken(client, api_token, bearer_token);
}

util::Error Env::FindScanReport(const State& state, std::string* report_path) {
  return getScanReportFileImpl(*this, state, report_path);
}

void Env::Notice(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

util::Error RealEnv::NewAPIClient(const std::string& service, const std::string& base_url,
                                  const std::vector<apiclient::Option>& options,
                                  std::shared_ptr<apiclient::APIClientImpl>* out) {
  std::vector<apiclient::Option> timed;
  timed.reserve(options.size() + 1);
  timed.push_back(apiclient::WithClock(Time()));
  timed.insert(timed.end(), options.begin(), options.end());
  return apiclient::New(service, base_url, timed, out);
}

std::shared_ptr<util::Clock> RealEnv::Time() { return clock_ ? clock_ : util::SystemClock(); }

util::Error RealEnv::ReadFile(const std::string& path, size_t limit, std::string* content) {
  return PlatformReadFile(path, limit, content);
}

util::Error RealEnv::ReadDir(const std::string& path, std::vector<DirEntry>* entries) {
  return PlatformReadDir(path, entries);
}

util::Error PlatformReadFile(const std::string& path, size_t limit, std::string* content) {
  return util::ReadRegularFile(path, limit, content);
}

util::Error PlatformReadDir(const std::string& path, std::vector<DirEntry>* entries) {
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

}  // namespace adapter
