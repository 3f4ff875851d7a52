// The program's documented entry points and seams, in one place: the six
// replaceable operation slots, the Env that calls them (SlotEnv), and the
// forms of the documented operations that take no Env: the runtime's
// callback `results`, the two ways of working over the state record alone,
// the lookups over a client alone and the run folder discovery over the
// state alone. Each of these runs the business code over SlotEnv() (and,
// for a way of working, DefaultRunConfig()); the business code itself
// reaches the world only through the Env it is handed and never names a
// slot.
//
//   program: main -> ResultsCallback(config) -> Dispatch over SlotEnv()
//              -> a way of working -> env.X -> slot X -> RealEnv, the client
//   tests:   Dispatch(state, DefaultWaysOfWorking(fake)), or a ScopedEnv
//            guard (testing/fake_env.h) that points the six slots at an Env
//
// Each slot is set at start to the platform's operation (over DefaultEnv(),
// the process's RealEnv; getScanReportFile to getScanReportFileImpl over
// SlotEnv(), so its listings go through readDir) and is never changed by
// the program itself. The slots are function values, so any callable can
// be put in one without touching its callers.
#ifndef QSR_ADAPTER_ENTRY_POINTS_H_
#define QSR_ADAPTER_ENTRY_POINTS_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "adapter/env.h"
#include "adapter/run_config.h"
#include "adapter/server_access.h"
#include "adapter/state.h"
#include "apiclient/client.h"
#include "json/types.h"
#include "sdk/state_file.h"
#include "util/error.h"

namespace adapter {

// The six operation slots. newAPIClient gives the client shared, as
// apiclient::New does.
using NewAPIClientFn = std::function<util::Error(
    const std::string& service, const std::string& base_url,
    const std::vector<apiclient::Option>& options, std::shared_ptr<apiclient::APIClientImpl>* out)>;
extern NewAPIClientFn newAPIClient;
extern std::function<apiclient::DoReqFn(apiclient::APIClientImpl&)> getDoReq;
extern std::function<util::Error(apiclient::APIClientImpl&, const std::string& api_token,
                                 std::string* bearer_token)>
    createBearerTokenFn;
extern std::function<util::Error(const std::string& path, size_t limit, std::string* content)>
    readFile;
extern std::function<util::Error(const std::string& path, std::vector<DirEntry>* entries)> readDir;
extern std::function<util::Error(const State& state, std::string* report_path)> getScanReportFile;

// The one RealEnv of the process, which the slots' defaults run over; it
// holds no state.
Env& DefaultEnv();

// The Env that calls the six slots, whatever they hold at the time of the
// call.
Env& SlotEnv();

// The runtime's callback: Dispatch with the real ways of working over
// SlotEnv() and `config`, which must outlive the callback. The queues are
// left as they are.
std::function<int(sdk::SDKState<State>&, State&)> ResultsCallback(const RunConfig& config);
// The same with DefaultRunConfig().
int results(sdk::SDKState<State>& queues, State& state);

// The ways of working over SlotEnv() and DefaultRunConfig() (fix_pr.h,
// brisq_scan.h).
int fixPRResults(State& state);
util::Error createCommentsFromBrisqScan(State& state);

// The lookups over SlotEnv(): both searches go through the getDoReq slot
// (server_access.h).
util::Error getProjectData(apiclient::APIClientImpl& client, const std::string& project_name,
                           const std::string& bearer_token, json::List<links>* project_links);
util::Error getVersionData(apiclient::APIClientImpl& client, const std::string& versions_path,
                           const std::string& version_name, const std::string& bearer_token,
                           std::string* version_href);

// The run folder and scan report discovery over SlotEnv(): the folders are
// listed through the readDir slot (run_folder.h).
util::Error getQuarmondRunPath(const State& state, std::string* run_path);
util::Error getScanReportFileImpl(const State& state, std::string* report_path);

}  // namespace adapter

#endif  // QSR_ADAPTER_ENTRY_POINTS_H_
