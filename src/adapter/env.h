// The adapter's outside world: the API client it makes, the files it reads,
// the folders it lists, the scan report it looks for, the clock its
// waits run by and the notices it writes beside the log. Both ways of
// working reach all of these through the one Env handed down from the
// dispatch, so a test stands in for the whole world with one object
// (testing/fake_env.h) and nothing below the dispatch opens a file, lists a
// folder or makes a client on its own.
//
// RealEnv is the platform. The six replaceable operation slots and the Env
// that calls them (SlotEnv) are the program's documented seams; they live
// with the other entry points in entry_points.h.
#ifndef QSR_ADAPTER_ENV_H_
#define QSR_ADAPTER_ENV_H_

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "adapter/state.h"
#include "apiclient/client.h"
#include "util/clock.h"
#include "util/error.h"

namespace adapter {

// One entry of a folder listing.
struct DirEntry {
  std::string name;
  bool is_dir = false;
};

class Env {
 public:
  virtual ~Env() = default;

  // The run's clock; by default the system's. The client NewAPIClient
  // makes waits out its back-off and pace by it. Shared: the Env, the
  // client it makes and the progress line all read the one clock.
  virtual std::shared_ptr<util::Clock> Time();

  // Makes the run's API client, as apiclient::New does (which hands out a
  // shared client).
  virtual util::Error NewAPIClient(const std::string& service, const std::string& base_url,
                                   const std::vector<apiclient::Option>& options,
                                   std::shared_ptr<apiclient::APIClientImpl>* out) = 0;
  // Reads the whole file at `path`, which must be a regular file (after
  // symbolic links) of at most `limit` bytes. Errors read
  // "open <path>: <reason>" and the like (util/regular_file.h).
  virtual util::Error ReadFile(const std::string& path, size_t limit, std::string* content) = 0;
  // Lists the entries of a folder, sorted by name in byte order.
  virtual util::Error ReadDir(const std::string& path, std::vector<DirEntry>* entries) = 0;

  // The DoReq of `client` through which the project and version lookups
  // send; by default the client's own.
  virtual apiclient::DoReqFn DoReqOf(apiclient::APIClientImpl& client);
  // The token exchange; by default createBearerToken.
  virtual util::Error CreateBearerToken(apiclient::APIClientImpl& client,
                                        const std::string& api_token, std::string* bearer_token);
  // The scan report of the newest run folder; by default
  // getScanReportFileImpl over this Env's listings.
  virtual util::Error FindScanReport(const State& state, std::string* report_path);
  // Tells the person running the program something beside the log, whose
  // lines stay as they are: by default `line` and a newline on standard
  // error.
  virtual void Notice(const std::string& line);
};

// The platform: apiclient::New, PlatformReadFile and PlatformReadDir, timed by the
// system clock or by the clock given.
class RealEnv : public Env {
 public:
  RealEnv() = default;
  explicit RealEnv(std::shared_ptr<util::Clock> clock) : clock_(std::move(clock)) {}

  std::shared_ptr<util::Clock> Time() override;
  // apiclient::New with the option that sets this Env's clock before
  // `options`.
  util::Error NewAPIClient(const std::string& service, const std::string& base_url,
                           const std::vector<apiclient::Option>& options,
                           std::shared_ptr<apiclient::APIClientImpl>* out) override;
  util::Error ReadFile(const std::string& path, size_t limit, std::string* content) override;
  util::Error ReadDir(const std::string& path, std::vector<DirEntry>* entries) override;

 private:
  std::shared_ptr<util::Clock> clock_;  // null: the system clock
};

// The platform's file access behind RealEnv. Errors read "open <path>: no
// such file or directory" and the like.
//
// PlatformReadFile reads the whole file into *content. It must be a regular file
// (after symbolic links) of at most `limit` bytes (see util/regular_file.h).
util::Error PlatformReadFile(const std::string& path, size_t limit, std::string* content);
// PlatformReadDir lists the entries of a folder ("." and ".." left out), sorted by
// name in byte order; a symbolic link counts as a folder only when it is
// one itself, not when it points to one.
util::Error PlatformReadDir(const std::string& path, std::vector<DirEntry>* entries);

}  // namespace adapter

#endif  // QSR_ADAPTER_ENV_H_
