// An outside world in memory for the adapter's tests, and the guard that
// puts an Env into the six operation slots (adapter/entry_points.h).
//
//   testsupport::FakeEnv env;
//   env.AddFile("/r/runs/1/status/status.json", R"({"projectName":"app"})");
//   env.client->Answer("POST", "/api/tokens/authenticate", 200, R"({"bearerToken":"b"})");
//   int status = adapter::Dispatch(state, adapter::DefaultWaysOfWorking(env));
//   EXPECT_EQ(env.calls(), (std::vector<std::string>{"list /r/runs", ...}));
//
// Files and folders live in maps keyed by cleaned path; adding a file adds
// its parent folders. A missing path gives the error text the platform's
// reader gives ("open <path>: no such file or directory"), so a message
// that names it reads as it does in the program. Clients are one shared
// FakeClient that answers from a table; the client's own behaviour (URLs,
// media types, status texts) is tested against real HTTPS, not here.
#ifndef QSR_TESTING_FAKE_ENV_H_
#define QSR_TESTING_FAKE_ENV_H_

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "adapter/env.h"
#include "adapter/state.h"
#include "apiclient/client.h"
#include "util/clock.h"
#include "util/error.h"

namespace testsupport {

// A client that answers from a table keyed by method and path. A 2xx answer
// fills the result target from its body; any other status fills the
// failure target and gives the error "<Description>: status <n>". A request
// without an answer gives "<Description>: no answer for <METHOD> <path>",
// as a failed connection would.
class FakeClient : public apiclient::APIClientImpl {
 public:
  void Answer(const std::string& method, const std::string& path, int status, std::string body);

  util::Error DoReq(const apiclient::RequestMeta& req, const apiclient::Target& result,
                    const apiclient::Target& failure,
                    apiclient::ResponsePtr* response = nullptr) override;

  // "METHOD path" of every request, in the order sent.
  std::vector<std::string> Requests() const;
  // Every request as sent.
  const std::vector<apiclient::RequestMeta>& sent() const { return sent_; }

 private:
  struct Reply {
    int status;
    std::string body;
  };
  std::map<std::string, Reply> answers_;
  std::vector<apiclient::RequestMeta> sent_;
};

class FakeEnv : public adapter::Env {
 public:
  // Adds (or replaces) a file, and its parent folders.
  void AddFile(const std::string& path, std::string content);
  // Adds a folder, and its parents.
  void AddDir(const std::string& path);

  // What NewAPIClient gives (when client_error is empty).
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  // When set, NewAPIClient fails with it and gives no client.
  util::Error client_error;
  // The run's clock: it stands still until a test moves it, and a wait
  // passes at once.
  std::shared_ptr<util::ManualClock> clock = std::make_shared<util::ManualClock>();

  // Every call to the outside world, in order: "client <base url>",
  // "read <path>", "list <path>", "token", "doreq" (a bound DoReq handed
  // out), "report" (the report discovery, whose own listings follow) and
  // "notice" (a line for standard error, kept in notices()).
  const std::vector<std::string>& calls() const { return calls_; }

  std::shared_ptr<util::Clock> Time() override { return clock; }
  util::Error NewAPIClient(const std::string& service, const std::string& base_url,
                           const std::vector<apiclient::Option>& options,
                           std::shared_ptr<apiclient::APIClientImpl>* out) override;
  util::Error ReadFile(const std::string& path, size_t limit, std::string* content) override;
  util::Error ReadDir(const std::string& path, std::vector<adapter::DirEntry>* entries) override;
  apiclient::DoReqFn DoReqOf(apiclient::APIClientImpl& client) override;
  util::Error CreateBearerToken(apiclient::APIClientImpl& client, const std::string& api_token,
                                std::string* bearer_token) override;
  util::Error FindScanReport(const adapter::State& state, std::string* report_path) override;
  void Notice(const std::string& line) override;

  // The lines given to Notice, in order (each is also a "notice" call).
  const std::vector<std::string>& notices() const { return notices_; }

 private:
  std::map<std::string, std::string> files_;
  std::set<std::string> dirs_;
  std::vector<std::string> calls_;
  std::vector<std::string> notices_;
};

// Points all six operation slots at `env` for the guard's lifetime and puts
// back the slots it found when it goes away. `env` must outlive the guard.
class ScopedEnv {
 public:
  explicit ScopedEnv(adapter::Env& env);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

}  // namespace testsupport

#endif  // QSR_TESTING_FAKE_ENV_H_
