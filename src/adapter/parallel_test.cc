// Both ways of working with requests in parallel against a loopback HTTPS
// server that plays the SCA server with a few thousand generated entries:
// the state and the log lines (debug lines included) must be exactly those
// of a sequential run, when every request succeeds and when one fails
// somewhere in the middle; and with retries on, a run survives passing
// failures and logs the retry lines where a sequential run logs them.
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapter/dispatch.h"
#include "adapter/request_settings.h"
#include "adapter/state.h"
#include "apiclient/clock.h"
#include "json/encode.h"
#include "sdk/state_file.h"
#include "testing/log_capture.h"
#include "testing/loopback_server.h"
#include "testing/temp_dir.h"

namespace adapter {
namespace {

using testsupport::LoopbackServer;

constexpr int kEntries = 2500;     // three pages, the last one short
constexpr int kComponents = 300;   // guidance requests, one per component
constexpr int kScanResults = 150;  // two thirds direct, most with a policy

// Vendor media types: the test server compresses plain JSON, which would
// cost more than the whole run.
constexpr const char* kBOMType = "application/vnd.quarmondsoftware.bill-of-materials-6+json";
constexpr const char* kComponentType = "application/vnd.quarmondsoftware.component-detail-5+json";
constexpr const char* kScanType = "application/vnd.quarmondsoftware.scan-5+json";

struct Answer {
  Answer(int status = 200, std::string body = "", std::string retry_after = "")
      : status(status), body(std::move(body)), retry_after(std::move(retry_after)) {}
  int status;
  std::string body;
  std::string retry_after;
};

std::string N(int i) { return std::to_string(i); }

class ParallelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Post("/api/tokens/authenticate", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"bearerToken":"bearer-1"})", "application/json");
    });
    server_.Get("/api/projects", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"items":[{"name":"app","_meta":{"links":[{"rel":"versions","href":")" +
                          Base() + R"(/api/projects/P1/versions"}]}}]})",
                      "application/json");
    });
    server_.Get("/api/projects/P1/versions",
                [this](const httplib::Request&, httplib::Response& res) {
                  res.set_content(R"({"items":[{"versionName":"1.0","_meta":{"href":")" + Base() +
                                      R"(/api/projects/P1/versions/V1"}}]})",
                                  "application/json");
                });
    server_.Get("/api/projects/P1/versions/V1/vulnerable-bom-components",
                [this](const httplib::Request& req, httplib::Response& res) {
                  if (Fails(req, res)) return;
                  int offset = std::stoi(req.get_param_value("offset"));
                  int limit = std::stoi(req.get_param_value("limit")) + (overfull_pages_ ? 1 : 0);
                  std::string body = R"({"totalCount":)" + N(kEntries) + R"(,"items":[)";
                  for (int i = offset; i < kEntries && i < offset + limit; ++i) {
                    body += (i > offset ? "," : "") + EntryJSON(i);
                  }
                  res.set_content(body + "]}", kBOMType);
                });
    server_.Get("/api/components/c(\\d+)/.*",
                [this](const httplib::Request& req, httplib::Response& res) {
                  if (Fails(req, res)) return;
                  std::string k = req.matches[1];
                  res.set_content(R"({"shortTerm":{"versionName":"2.)" + k +
                                      R"("},"longTerm":{"versionName":"3.)" + k + R"("}})",
                                  kComponentType);
                });
    server_.Get("/api/scans/S1/results",
                [this](const httplib::Request& req, httplib::Response& res) {
                  if (Fails(req, res)) return;
                  std::string body = R"({"totalCount":)" + N(kScanResults) + R"(,"items":[)";
                  for (int j = 0; j < kScanResults; ++j) body += (j ? "," : "") + ScanResultJSON(j);
                  res.set_content(body + "]}", kScanType);
                });
    server_.Get("/api/components", [this](const httplib::Request& req, httplib::Response& res) {
      if (Fails(req, res)) return;
      // q arrives escaped once more than the server's decoding undoes.
      std::string q = req.get_param_value("q");  // "maven%3Ag%3Aa<j>%3A1.0"
      int j = std::stoi(q.substr(q.find("%3Aa") + 4));
      std::string id = "maven:g:a" + N(j) + ":1.0";
      if (j % 11 == 0) return res.set_content(R"({"totalCount":0,"items":[]})", kComponentType);
      std::string name = j % 7 == 0 ? "other" : id;
      res.set_content(R"({"totalCount":1,"items":[{"componentName":")" + name + R"(","version":")" +
                          Base() + "/api/cv/" + N(j) + R"("}]})",
                      kComponentType);
    });
    server_.Get("/api/cv/(\\d+)", [this](const httplib::Request& req, httplib::Response& res) {
      if (Fails(req, res)) return;
      int j = std::stoi(req.matches[1]);
      std::string licences = j % 13 == 0 ? ""
                                         : R"({"name":"MIT-)" + N(j) + R"(","license":")" + Base() +
                                               "/api/licenses/" + N(j) + R"("})";
      res.set_content(R"({"license":{"licenses":[)" + licences + "]}}", kComponentType);
    });
    ASSERT_FALSE(server_.Start());
    setenv("SSL_CERT_FILE", server_.ca_file().c_str(), 1);
    dir_.WriteFile("results/runs/2024-01-02-1/status/status.json",
                   R"({"projectName":"app","projectVersion":"1.0"})");
    dir_.WriteFile("results/runs/2024-01-02-1/scan/report.json",
                   R"([{"_meta":{"href":")" + Base() + R"(/api/scans/S1/results"}}])");
  }
  void TearDown() override {
    runRequestSettings() = RequestSettings{};
    runRetryTime() = RetryTime{};
    unsetenv("SSL_CERT_FILE");
  }

  std::string Base() const { return server_.base_url(); }

  // One listing entry: entry i belongs to component i mod kComponents;
  // every tenth component has no origin id, every seventh no
  // "vulnerabilities" link; a quarter of the entries are MEDIUM (left out
  // with a debug line) and some are not NEW.
  std::string EntryJSON(int i) const {
    int c = i % kComponents;
    std::string cv = Base() + "/api/components/c" + N(c) + "/versions/v" + N(c);
    std::string links = c % 7 == 0 ? ""
                                   : R"({"rel":"vulnerabilities","href":")" + cv + "/origins/o" +
                                         N(c) + R"(/vulnerabilities"})";
    const char* severities[] = {"CRITICAL", "HIGH", "MEDIUM", "HIGH"};
    return R"({"componentVersion":")" + cv + R"(","componentName":"comp-)" + N(c) +
           R"(","componentVersionName":"1.)" + N(c) + R"(","componentVersionOriginName":"npmjs",)" +
           R"("componentVersionOriginId":")" + (c % 10 == 0 ? "" : "origin-" + N(c)) +
           R"(","_meta":{"links":[)" + links + R"(]},"vulnerabilityWithRemediation":{)" +
           R"("vulnerabilityName":"CVE-)" + N(i) + R"(","description":"about )" + N(i) +
           R"(","remediationStatus":")" + (i % 13 == 0 ? "IGNORED" : "NEW") + R"(","severity":")" +
           severities[i % 4] + R"("}})";
  }

  // One scan result: every third is transitive, every fifth has no policy.
  static std::string ScanResultJSON(int j) {
    std::string trees = j % 3 == 0 ? R"([["P","X","a"]])" : R"([["P","a"]])";
    std::string policies =
        j % 5 == 0 ? "" : R"({"policyName":"Security","policyStatus":"IN_VIOLATION"})";
    return R"({"componentName":"a)" + N(j) + R"(","componentIdentifier":"maven:g:a)" + N(j) +
           R"(:1.0","violatingPolicies":[)" + policies + R"(],"dependencyTrees":)" + trees +
           R"(,"policyViolationVulnerabilities":[{"name":"CVE-)" + N(j) +
           R"(","vulnSeverity":"HIGH","overallScore":7.5,"_meta":{"href":"https://cve.invalid/)" +
           N(j) +
           R"("}}],"shortTermUpgradeGuidance":{"versionName":"1.1","vulnerabilityRisk":{"high":1}}})";
  }

  // Answers the request from the failure table when it is listed there
  // (by path, or path and query); a listed answer with `times` left is
  // given that many times.
  bool Fails(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu_);
    std::string key = req.path;
    auto it = failures_.find(key);
    if (it == failures_.end() && req.has_param("offset")) {
      it = failures_.find(key + "?offset=" + req.get_param_value("offset"));
    }
    if (it == failures_.end() || it->second.empty()) return false;
    Answer answer = it->second.front();
    if (it->second.size() > 1) it->second.erase(it->second.begin());  // the last one stays
    if (answer.status == 200) return false;
    res.status = answer.status;
    if (!answer.retry_after.empty()) res.set_header("Retry-After", answer.retry_after);
    res.set_content(answer.body, "application/json");
    return true;
  }

  struct Outcome {
    int status;
    std::string state;
    std::vector<std::string> log;
  };

  // One run of a way of working with the settings; `failures` lists the
  // answers that differ from a correct server's.
  Outcome Run(bool sagewise, RequestSettings settings,
              std::map<std::string, std::vector<Answer>> failures) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      failures_ = std::move(failures);
    }
    runRequestSettings() = settings;
    State state;
    state.QuarmondSCA.URL = Base();
    state.QuarmondSCA.Token = "api-token";
    state.QuarmondSCA.Scan.Full = sagewise;
    state.QuarmondSCA.FixPR.Enabled = sagewise;
    state.QuarmondSCA.Automation.PRComment = !sagewise;
    state.Marrick.Completed = true;
    state.Marrick.Results.Path = dir_.Join("results");
    testsupport::LogCapture logs;
    sdk::stateFile<State> queues;
    Outcome out;
    out.status = results(queues, state);
    EXPECT_FALSE(json::EncodeIndented(state, &out.state));
    out.log = logs.Lines();
    return out;
  }

  testsupport::TempDir dir_;
  LoopbackServer server_{LoopbackServer::Scheme::kHttps};
  std::mutex mu_;
  std::map<std::string, std::vector<Answer>> failures_;
  std::atomic<bool> overfull_pages_{false};  // pages of one entry more than asked for
};

struct FailureCase {
  const char* name;
  bool sagewise;
  std::map<std::string, std::vector<Answer>> failures;
  int want_status;
  bool overfull_pages = false;
};

TEST_F(ParallelTest, GivesTheSequentialStateAndLogOnSuccessAndOnAFailureMidway) {
  const std::string refused = R"({"errorMessage":"refused here"})";
  const FailureCase cases[] = {
      {"fix PRs", true, {}, 0},
      {"fix PRs, second page fails",
       true,
       {{"/api/projects/P1/versions/V1/vulnerable-bom-components?offset=1000", {{500, refused}}}},
       1},
      {"fix PRs, a guidance request midway fails",
       true,
       {{"/api/components/c57/versions/v57/origins/o57/upgrade-guidance", {{404, refused}}}},
       1},
      {"fix PRs, the last guidance request fails",
       true,
       {{"/api/components/c299/versions/v299/origins/o299/upgrade-guidance", {{503, ""}}}},
       1},
      // The pages ahead are asked for at the wrong offsets and go unused.
      {"fix PRs, pages longer than asked for", true, {}, 0, true},
      {"review comment", false, {}, 0},
      {"review comment, a search and a version midway fail",
       false,
       {{"/api/components?q=maven%253Ag%253Aa40%253A1.0", {{500, refused}}},
        {"/api/cv/41", {{404, ""}}}},
       0},
      {"review comment, the results fail", false, {{"/api/scans/S1/results", {{401, refused}}}}, 1},
  };
  for (const FailureCase& c : cases) {
    overfull_pages_ = c.overfull_pages;
    Outcome sequential = Run(c.sagewise, RequestSettings{}, c.failures);
    EXPECT_EQ(sequential.status, c.want_status) << c.name;
    for (int parallel : {2, 8}) {
      Outcome ahead = Run(c.sagewise, RequestSettings{parallel, 0}, c.failures);
      EXPECT_EQ(ahead.status, sequential.status) << c.name << ", " << parallel;
      EXPECT_EQ(ahead.state, sequential.state) << c.name << ", " << parallel;
      EXPECT_EQ(ahead.log, sequential.log) << c.name << ", " << parallel;
    }
  }
}

TEST_F(ParallelTest, ParallelRunSeesUpToNRequestsAtOnceOnAsManyConnections) {
  Outcome sequential = Run(true, RequestSettings{}, {});
  EXPECT_EQ(server_.connection_count(), 1u);
  server_.ClearRecords();
  Outcome ahead = Run(true, RequestSettings{6, 0}, {});
  EXPECT_EQ(ahead.state, sequential.state);
  EXPECT_LE(server_.connection_count(), 6u);
  EXPECT_GT(server_.connection_count(), 1u);
}

// Two 503 answers to a guidance request and a 429 with Retry-After to a
// listing page: with retries on the run succeeds, and the retry lines stand
// where the failed requests are consumed, in a parallel run as in a
// sequential one. Time is moved by hand and every draw is one half, so the
// waits are known and nothing sleeps.
TEST_F(ParallelTest, RetriesSurvivePassingFailuresAndLogTheRetryLines) {
  const std::map<std::string, std::vector<Answer>> failures = {
      {"/api/components/c57/versions/v57/origins/o57/upgrade-guidance",
       {{503, ""}, {503, ""}, {200, ""}}},
      {"/api/projects/P1/versions/V1/vulnerable-bom-components?offset=1000",
       {{429, "", "1"}, {200, ""}}},
  };
  auto sequential_clock = std::make_shared<apiclient::ManualClock>();
  auto ahead_clock = std::make_shared<apiclient::ManualClock>();
  Outcome clean = Run(true, RequestSettings{}, {});
  runRetryTime() = RetryTime{sequential_clock, [] { return 0.5; }};
  Outcome sequential = Run(true, RequestSettings{1, 3}, failures);
  runRetryTime() = RetryTime{ahead_clock, [] { return 0.5; }};
  Outcome ahead = Run(true, RequestSettings{8, 3}, failures);
  ASSERT_EQ(sequential.status, 0);
  EXPECT_EQ(sequential.state, clean.state);
  EXPECT_EQ(ahead.status, 0);
  EXPECT_EQ(ahead.state, clean.state);
  EXPECT_EQ(ahead.log, sequential.log);

  // The clean run's log and the retry lines: the 429 of the second page
  // (its Retry-After), then the two 503 answers of the guidance request
  // (half of 100 ms and of 200 ms).
  const std::string failed = "info: Request to Quarmond SCA API service failed";
  std::vector<std::string> retry_lines;
  for (const std::string& line : sequential.log) {
    if (line == failed || line.rfind("info: Retrying request in ", 0) == 0)
      retry_lines.push_back(line);
  }
  EXPECT_EQ(retry_lines, (std::vector<std::string>{failed, "info: Retrying request in 1s", failed,
                                                   "info: Retrying request in 50ms", failed,
                                                   "info: Retrying request in 100ms"}));
  std::vector<std::string> without_retries;
  for (const std::string& line : sequential.log) {
    if (line != failed && line.rfind("info: Retrying request in ", 0) != 0)
      without_retries.push_back(line);
  }
  EXPECT_EQ(without_retries, clean.log);

  // The waits printed are waits taken, in that order; the pacer, on since
  // the 429, adds its own short waits between requests.
  for (const auto& clock : {sequential_clock, ahead_clock}) {
    const std::vector<util::Duration> printed = {
        std::chrono::seconds(1), std::chrono::milliseconds(50), std::chrono::milliseconds(100)};
    auto next = printed.begin();
    for (util::Duration d : clock->sleeps()) {
      if (next != printed.end() && d == *next) ++next;
    }
    EXPECT_TRUE(next == printed.end()) << clock->sleeps().size() << " waits";
  }
}

// A server that refuses every guidance request twice before it answers:
// the run survives the first ones, then its retry budget (thirty, and a
// tenth of the requests) is spent, and the next refusal stands. The run ends with
// one error line that says so and writes what a run failing on that
// request writes, in a parallel run as in a sequential one.
TEST_F(ParallelTest, ARunEndsWhenItsRetryBudgetIsSpent) {
  std::map<std::string, std::vector<Answer>> failures;
  for (int c = 0; c < kComponents; ++c) {
    failures["/api/components/c" + N(c) + "/versions/v" + N(c) + "/origins/o" + N(c) +
             "/upgrade-guidance"] = {{503, ""}, {503, ""}, {200, ""}};
  }
  // The same run without retries fails on the first guidance request.
  Outcome without = Run(true, RequestSettings{}, failures);
  ASSERT_EQ(without.status, 1);
  for (int parallel : {1, 8}) {
    runRetryTime() = RetryTime{std::make_shared<apiclient::ManualClock>(), [] { return 0.5; }};
    Outcome out = Run(true, RequestSettings{parallel, 3}, failures);
    EXPECT_EQ(out.status, 1) << parallel;
    EXPECT_EQ(out.state, without.state) << parallel;
    // The refused guidance requests take two retries each until the
    // thirty free retries and a tenth of the requests are spent.
    int failed_lines = 0;
    std::vector<std::string> errors;
    for (const std::string& line : out.log) {
      failed_lines += line == "info: Request to Quarmond SCA API service failed";
      if (line.rfind("error: ", 0) == 0) errors.push_back(line);
    }
    EXPECT_EQ(failed_lines, 32) << parallel;
    ASSERT_EQ(errors.size(), 1u) << parallel;
    EXPECT_NE(errors[0].find("received unexpected response status code '503 Service "
                             "Unavailable' from Quarmond SCA API; not sent again: the retry "
                             "budget ran out (32 retries for 25 requests)"),
              std::string::npos)
        << errors[0];
  }
}

TEST(RequestSettingsTest, ReadsBothVariablesAndRefusesBadValues) {
  struct Case {
    std::map<std::string, std::string> env;
    int want_parallel;
    int want_retries;
    std::string want_error;
  };
  const Case cases[] = {
      {{}, 1, 0, ""},
      {{{"QUARMOND_SCA_PARALLEL_REQUESTS", ""}, {"QUARMOND_SCA_RETRIES", ""}}, 1, 0, ""},
      {{{"QUARMOND_SCA_PARALLEL_REQUESTS", "1"}, {"QUARMOND_SCA_RETRIES", "0"}}, 1, 0, ""},
      {{{"QUARMOND_SCA_PARALLEL_REQUESTS", "64"}, {"QUARMOND_SCA_RETRIES", "10"}}, 64, 10, ""},
      {{{"QUARMOND_SCA_PARALLEL_REQUESTS", "016"}}, 16, 0, ""},
      {{{"QUARMOND_SCA_PARALLEL_REQUESTS", "0"}},
       1,
       0,
       "QUARMOND_SCA_PARALLEL_REQUESTS must be a whole number from 1 to 64, not \"0\""},
      {{{"QUARMOND_SCA_PARALLEL_REQUESTS", "65"}},
       1,
       0,
       "QUARMOND_SCA_PARALLEL_REQUESTS must be a whole number from 1 to 64, not \"65\""},
      {{{"QUARMOND_SCA_PARALLEL_REQUESTS", "16x"}},
       1,
       0,
       "QUARMOND_SCA_PARALLEL_REQUESTS must be a whole number from 1 to 64, not \"16x\""},
      {{{"QUARMOND_SCA_PARALLEL_REQUESTS", " 4"}},
       1,
       0,
       "QUARMOND_SCA_PARALLEL_REQUESTS must be a whole number from 1 to 64, not \" 4\""},
      {{{"QUARMOND_SCA_PARALLEL_REQUESTS", "-1"}},
       1,
       0,
       "QUARMOND_SCA_PARALLEL_REQUESTS must be a whole number from 1 to 64, not \"-1\""},
      {{{"QUARMOND_SCA_PARALLEL_REQUESTS", "99999999999999999999"}},
       1,
       0,
       "QUARMOND_SCA_PARALLEL_REQUESTS must be a whole number from 1 to 64, not "
       "\"99999999999999999999\""},
      {{{"QUARMOND_SCA_RETRIES", "11"}},
       1,
       0,
       "QUARMOND_SCA_RETRIES must be a whole number from 0 to 10, not \"11\""},
      {{{"QUARMOND_SCA_RETRIES", "2.5"}},
       1,
       0,
       "QUARMOND_SCA_RETRIES must be a whole number from 0 to 10, not \"2.5\""},
  };
  for (const Case& c : cases) {
    auto getenv = [&c](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    RequestSettings settings;
    util::Error err = ReadRequestSettings(getenv, &settings);
    EXPECT_EQ(err.message(), c.want_error);
    EXPECT_EQ(settings.parallel_requests, c.want_parallel) << c.want_error;
    EXPECT_EQ(settings.retries, c.want_retries) << c.want_error;
    EXPECT_EQ(clientOptions(settings).size(),
              size_t{settings.parallel_requests > 1} + size_t{settings.retries > 0});
  }
}

}  // namespace
}  // namespace adapter
