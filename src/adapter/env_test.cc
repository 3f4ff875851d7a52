// Both ways of working against an outside world held in memory: every
// listing, file read, client and lookup goes through the Env handed down
// from the dispatch, in the order the run needs them, and the documented
// entry point reaches the same Env through the operation slots; and the
// platform's file access behind RealEnv.
#include "adapter/env.h"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapter/dispatch.h"
#include "adapter/entry_points.h"
#include "adapter/fix_pr.h"
#include "adapter/run_folder.h"
#include "adapter/state.h"
#include "sdk/state_file.h"
#include "testing/fake_env.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace adapter {
namespace {

using testsupport::FakeEnv;
using Strings = std::vector<std::string>;
using testsupport::TempDir;

// No folder of this name exists on the machine, so a listing that reaches
// the real file system fails.
constexpr const char kRoot[] = "/nonexistent-qsr-results";
constexpr const char kURL[] = "https://sca.test";
constexpr const char kRun[] = "/nonexistent-qsr-results/runs/2024-05-02-1";

State CompletedScan(bool sagewise) {
  State state;
  state.QuarmondSCA.URL = kURL;
  state.QuarmondSCA.Token = "api-token";
  state.QuarmondSCA.Scan.Full = sagewise;
  state.QuarmondSCA.FixPR.Enabled = sagewise;
  state.QuarmondSCA.Automation.PRComment = !sagewise;
  state.Marrick.Completed = true;
  state.Marrick.Results.Path = kRoot;
  return state;
}

// An older run, a folder whose name is no timestamp and a stray file beside
// the newest run.
void AddRunFolders(FakeEnv& env) {
  env.AddFile(std::string(kRoot) + "/runs/2024-05-01-1/status/status.json", "{}");
  env.AddFile(std::string(kRoot) + "/runs/latest/status/status.json", "{}");
  env.AddFile(std::string(kRoot) + "/runs/9999", "");
  env.AddDir(std::string(kRun) + "/scan");
}

// What both ways of working need to end well: the run summary and the
// lookups of fix-PR, the scan report and its results for the comment. Each
// seam test below serves both, so it also shows that its way of working
// reaches nothing the other one needs.
void ServeBothWays(FakeEnv& env) {
  AddRunFolders(env);
  env.AddFile(std::string(kRun) + "/status/status.json",
              R"({"projectName":"app","projectVersion":"1.0"})");
  env.AddFile(std::string(kRun) + "/scan/report.json",
              R"([{"_meta":{"href":"https://sca.test/api/scans/S1/results"}}])");
  env.client->Answer("POST", "/api/tokens/authenticate", 200, R"({"bearerToken":"bearer-1"})");
  env.client->Answer(
      "GET", "/api/projects", 200,
      R"({"items":[{"name":"app","_meta":{"links":[)"
      R"({"rel":"versions","href":"https://sca.test/api/projects/P1/versions"}]}}]})");
  env.client->Answer("GET", "/api/projects/P1/versions", 200,
                     R"({"items":[{"versionName":"1.0",)"
                     R"("_meta":{"href":"https://sca.test/api/projects/P1/versions/V1"}}]})");
  env.client->Answer("GET", "api/projects/P1/versions/V1/vulnerable-bom-components", 200,
                     R"({"totalCount":0,"items":[]})");
  env.client->Answer("GET", "https://sca.test/api/scans/S1/results", 200, R"({"items":[]})");
}

TEST(EnvSeam, FixPRReachesTheWorldOnlyThroughTheEnv) {
  FakeEnv env;
  ServeBothWays(env);
  testsupport::LogCapture logs;
  State state = CompletedScan(true);

  EXPECT_EQ(Dispatch(state, DefaultWaysOfWorking(env)), 0);

  // The run summary read and the token exchange go through the Env as the
  // comment's report read does, and so do both lookups.
  EXPECT_EQ(env.calls(),
            (Strings{"list /nonexistent-qsr-results/runs",
                     "read /nonexistent-qsr-results/runs/2024-05-02-1/status/status.json",
                     "client https://sca.test", "token", "doreq", "doreq"}));
  EXPECT_EQ(env.client->Requests(),
            (Strings{"POST /api/tokens/authenticate", "GET /api/projects",
                     "GET /api/projects/P1/versions",
                     "GET api/projects/P1/versions/V1/vulnerable-bom-components"}));
  EXPECT_EQ(state.QuarmondSCA.Project.ID, "P1");
  EXPECT_EQ(state.QuarmondSCA.Project.Version.ID, "V1");
  EXPECT_TRUE(logs.Messages(logging::Level::kError).empty())
      << testing::PrintToString(logs.Lines());
}

TEST(EnvSeam, BrisqCommentReachesTheWorldOnlyThroughTheEnv) {
  FakeEnv env;
  ServeBothWays(env);
  testsupport::LogCapture logs;
  State state = CompletedScan(false);

  EXPECT_EQ(Dispatch(state, DefaultWaysOfWorking(env)), 0);

  EXPECT_EQ(env.calls(),
            (Strings{"client https://sca.test", "report", "list /nonexistent-qsr-results/runs",
                     "list /nonexistent-qsr-results/runs/2024-05-02-1/scan",
                     "read /nonexistent-qsr-results/runs/2024-05-02-1/scan/report.json", "token"}));
  EXPECT_EQ(env.client->Requests(), (Strings{"POST /api/tokens/authenticate",
                                             "GET https://sca.test/api/scans/S1/results"}));
  ASSERT_EQ(json::Elems(state.Commenter.Issues).size(), 1u);
  EXPECT_EQ(state.Commenter.Issues->front().UID, "QuarmondSCAResults");
}

// A run whose server URL is plain http:// to a host off loopback gives one
// notice, as its client is made and before the token goes out; the log
// lines, the calls and the status are those of the same run over https://.
TEST(EnvSeam, PlainHTTPOffLoopbackGivesOneNoticeBesideAnUnchangedRun) {
  struct Case {
    const char* url;
    bool warns;
  } cases[] = {
      {"http://sca.example.test", true},   {"http://127.0.0.1:8080", false},
      {"http://localhost", false},         {"http://[::1]:8080", false},
      {"https://sca.example.test", false},
  };
  for (bool sagewise : {true, false}) {
    FakeEnv https_env;
    ServeBothWays(https_env);
    State https_state = CompletedScan(sagewise);
    testsupport::LogCapture https_logs;
    ASSERT_EQ(Dispatch(https_state, DefaultWaysOfWorking(https_env)), 0);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.url) + (sagewise ? ", fix-PR" : ", review comment"));
      FakeEnv env;
      ServeBothWays(env);
      State state = CompletedScan(sagewise);
      state.QuarmondSCA.URL = c.url;
      testsupport::LogCapture logs;

      EXPECT_EQ(Dispatch(state, DefaultWaysOfWorking(env)), 0);

      Strings calls = https_env.calls();
      auto client = std::find(calls.begin(), calls.end(), std::string("client ") + kURL);
      ASSERT_NE(client, calls.end());
      *client = std::string("client ") + c.url;
      if (c.warns) calls.insert(client + 1, "notice");
      EXPECT_EQ(env.calls(), calls);
      EXPECT_EQ(env.notices(),
                c.warns ? Strings{"warning: quarmondsca.url http://sca.example.test is plain "
                                  "http:// to a host that is not loopback: the API token goes "
                                  "over the network unencrypted"}
                        : Strings{});
      EXPECT_EQ(logs.Lines(), https_logs.Lines());
    }
  }
}

// A failure of the outside world keeps the text the platform gives it.
TEST(EnvSeam, FailuresOfTheWorldKeepTheirTexts) {
  struct Case {
    const char* name;
    bool sagewise;
    bool run_folder, status_file, client_fails;
    std::string error;  // the one error line
  } cases[] = {
      {"no runs folder", true, false, false, false,
       "Unable to read marrick run path open /nonexistent-qsr-results/runs: no such file or "
       "directory"},
      {"no run summary", true, true, false, false,
       "Unable to read status json file from path at " + std::string(kRun) + "/status/status.json"},
      {"no client", true, true, true, true, "Unable to create API Client bad URL"},
      {"comment without client", false, true, false, true, "Unable to create API Client bad URL"},
      {"comment without runs folder", false, false, false, false,
       "Unable to read marrick run path open /nonexistent-qsr-results/runs: no such file or "
       "directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEnv env;
    if (c.run_folder) AddRunFolders(env);
    if (c.status_file) env.AddFile(std::string(kRun) + "/status/status.json", "{}");
    if (c.client_fails) env.client_error = util::Error::New("bad URL");
    testsupport::LogCapture logs;
    State state = CompletedScan(c.sagewise);
    EXPECT_EQ(Dispatch(state, DefaultWaysOfWorking(env)), 1);
    EXPECT_EQ(logs.Messages(logging::Level::kError), Strings{c.error});
    EXPECT_TRUE(env.client->Requests().empty());
  }
}

// The program's callback takes no Env: it reaches the one a ScopedEnv puts
// into the slots, and the real file system again once the guard is gone.
TEST(EnvSeam, ScopedEnvReachesTheDocumentedCallbackAndIsUndone) {
  FakeEnv env;
  AddRunFolders(env);
  State state = CompletedScan(true);
  sdk::stateFile<State> queues;
  {
    testsupport::ScopedEnv guard(env);
    testsupport::LogCapture logs;
    EXPECT_EQ(results(queues, state), 1);
    EXPECT_EQ(logs.Messages(logging::Level::kError),
              Strings{"Unable to read status json file from path at " + std::string(kRun) +
                      "/status/status.json"});
  }
  const size_t calls = env.calls().size();
  EXPECT_EQ(calls, 2u);

  testsupport::LogCapture logs;
  EXPECT_EQ(results(queues, state), 1);
  EXPECT_EQ(logs.Messages(logging::Level::kError),
            Strings{"Unable to read marrick run path open /nonexistent-qsr-results/runs: no such "
                    "file or directory"});
  EXPECT_EQ(env.calls().size(), calls);
}

// The documented forms over the state record alone reach the world only
// through the six slots: with every slot pointed at an Env, each makes the
// very calls its form over that Env makes.
TEST(EnvSeam, FormsOverTheStateAloneGoThroughTheSlots) {
  for (bool sagewise : {true, false}) {
    SCOPED_TRACE(sagewise ? "fix-PR" : "review comment");
    testsupport::LogCapture logs;
    FakeEnv direct;
    ServeBothWays(direct);
    State direct_state = CompletedScan(sagewise);
    EXPECT_EQ(Dispatch(direct_state, DefaultWaysOfWorking(direct)), 0);

    FakeEnv slotted;
    ServeBothWays(slotted);
    State state = CompletedScan(sagewise);
    {
      testsupport::ScopedEnv guard(slotted);
      if (sagewise) {
        EXPECT_EQ(fixPRResults(state), 0);
      } else {
        util::Error err = createCommentsFromBrisqScan(state);
        EXPECT_FALSE(err) << err.message();
      }
    }
    EXPECT_FALSE(direct.calls().empty());
    EXPECT_EQ(slotted.calls(), direct.calls());
    EXPECT_EQ(slotted.client->Requests(), direct.client->Requests());
    EXPECT_TRUE(logs.Messages(logging::Level::kError).empty())
        << testing::PrintToString(logs.Lines());
  }
}

// The platform behind RealEnv.
TEST(OsFilesTest, ReadsWholeFileAndReportsMissingOne) {
  TempDir tmp;
  std::string content(200000, 'x');
  content[7] = '\0';
  std::string path = tmp.WriteFile("big.bin", content);
  std::string got;
  util::Error err = PlatformReadFile(path, kMaxScanReportBytes, &got);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(got, content);

  err = PlatformReadFile(tmp.Join("none.json"), kMaxScanReportBytes, &got);
  EXPECT_EQ(err.message(), "open " + tmp.Join("none.json") + ": no such file or directory");
  err = PlatformReadFile("", kMaxScanReportBytes, &got);
  EXPECT_EQ(err.message(), "open : no such file or directory");
}

TEST(OsFilesTest, ListsFolderSortedWithKinds) {
  TempDir tmp;
  tmp.WriteFile("d/b.txt", "");
  tmp.MakeDir("d/a");
  tmp.WriteFile("d/B", "");
  tmp.MakeDir("d/c.json");
  ASSERT_EQ(symlink(tmp.Join("d/a").c_str(), tmp.Join("d/link").c_str()), 0);
  std::vector<DirEntry> entries;
  util::Error err = PlatformReadDir(tmp.Join("d"), &entries);
  ASSERT_FALSE(err) << err.message();
  std::vector<std::string> got;
  for (const DirEntry& e : entries) got.push_back(e.name + (e.is_dir ? "/" : ""));
  EXPECT_EQ(got, (std::vector<std::string>{"B", "a/", "b.txt", "c.json/", "link"}));

  err = PlatformReadDir(tmp.Join("missing"), &entries);
  EXPECT_EQ(err.message(), "open " + tmp.Join("missing") + ": no such file or directory");
  EXPECT_TRUE(entries.empty());
}

}  // namespace
}  // namespace adapter
