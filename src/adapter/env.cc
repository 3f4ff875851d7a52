// The platform's Env, the Env over the six slots, and the Env's defaults for
// the operations that are built on the others.
#include "adapter/env.h"

#include <cstdio>

#include "adapter/run_folder.h"
#include "adapter/server_access.h"

namespace adapter {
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
  return osReadFile(path, limit, content);
}

util::Error RealEnv::ReadDir(const std::string& path, std::vector<DirEntry>* entries) {
  return osReadDir(path, entries);
}

Env& DefaultEnv() {
  static RealEnv env;
  return env;
}

Env& SlotEnv() {
  static SlotBackedEnv env;
  return env;
}

}  // namespace adapter
