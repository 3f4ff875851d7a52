// The operation slots with their defaults, the Env over them, and the
// documented forms that run the business code over that Env.
#include "adapter/entry_points.h"

#include "adapter/brisq_scan.h"
#include "adapter/dispatch.h"
#include "adapter/fix_pr.h"
#include "adapter/run_folder.h"

namespace adapter {

NewAPIClientFn newAPIClient = [](const std::string& service, const std::string& base_url,
                                 const std::vector<apiclient::Option>& options,
                                 std::shared_ptr<apiclient::APIClientImpl>* out) {
  return DefaultEnv().NewAPIClient(service, base_url, options, out);
};

std::function<apiclient::DoReqFn(apiclient::APIClientImpl&)> getDoReq =
    [](apiclient::APIClientImpl& client) { return DefaultEnv().DoReqOf(client); };

std::function<util::Error(apiclient::APIClientImpl&, const std::string&, std::string*)>
    createBearerTokenFn = createBearerToken;

std::function<util::Error(const std::string&, size_t, std::string*)> readFile =
    [](const std::string& path, size_t limit, std::string* content) {
      return DefaultEnv().ReadFile(path, limit, content);
    };

std::function<util::Error(const std::string&, std::vector<DirEntry>*)> readDir =
    [](const std::string& path, std::vector<DirEntry>* entries) {
      return DefaultEnv().ReadDir(path, entries);
    };

std::function<util::Error(const State&, std::string*)> getScanReportFile =
    [](const State& state, std::string* report_path) {
      return getScanReportFileImpl(SlotEnv(), state, report_path);
    };

namespace {

// Each call goes through its slot as the slot stands at that moment.
class SlotBackedEnv final : public Env {
 public:
  util::Error NewAPIClient(const std::string& service, const std::string& base_url,
                           const std::vector<apiclient::Option>& options,
                           std::shared_ptr<apiclient::APIClientImpl>* out) override {
    return newAPIClient(service, base_url, options, out);
  }
  util::Error ReadFile(const std::string& path, size_t limit, std::string* content) override {
    return readFile(path, limit, content);
  }
  util::Error ReadDir(const std::string& path, std::vector<DirEntry>* entries) override {
    return readDir(path, entries);
  }
  apiclient::DoReqFn DoReqOf(apiclient::APIClientImpl& client) override { return getDoReq(client); }
  util::Error CreateBearerToken(apiclient::APIClientImpl& client, const std::string& api_token,
                                std::string* bearer_token) override {
    return createBearerTokenFn(client, api_token, bearer_token);
  }
  util::Error FindScanReport(const State& state, std::string* report_path) override {
    return getScanReportFile(state, report_path);
  }
};

}  // namespace

Env& DefaultEnv() {
  static RealEnv env;
  return env;
}

Env& SlotEnv() {
  static SlotBackedEnv env;
  return env;
}

std::function<int(sdk::SDKState<State>&, State&)> ResultsCallback(const RunConfig& config) {
  return [&config](sdk::SDKState<State>& /*queues*/, State& state) {
    return Dispatch(state, DefaultWaysOfWorking(SlotEnv(), config));
  };
}

int results(sdk::SDKState<State>& queues, State& state) {
  return ResultsCallback(DefaultRunConfig())(queues, state);
}

int fixPRResults(State& state) { return fixPRResults(SlotEnv(), DefaultRunConfig(), state); }

util::Error createCommentsFromBrisqScan(State& state) {
  return createCommentsFromBrisqScan(SlotEnv(), DefaultRunConfig(), state);
}

util::Error getProjectData(apiclient::APIClientImpl& client, const std::string& project_name,
                           const std::string& bearer_token, json::List<links>* project_links) {
  return getProjectData(SlotEnv(), client, project_name, bearer_token, project_links);
}

util::Error getVersionData(apiclient::APIClientImpl& client, const std::string& versions_path,
                           const std::string& version_name, const std::string& bearer_token,
                           std::string* version_href) {
  return getVersionData(SlotEnv(), client, versions_path, version_name, bearer_token, version_href);
}

util::Error getQuarmondRunPath(const State& state, std::string* run_path) {
  return getQuarmondRunPath(SlotEnv(), state, run_path);
}

util::Error getScanReportFileImpl(const State& state, std::string* report_path) {
  return getScanReportFileImpl(SlotEnv(), state, report_path);
}

}  // namespace adapter
