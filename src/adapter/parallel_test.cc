// Both ways of working with requests in parallel against a loopback HTTPS
// server that plays the SCA server with a few thousand generated entries:
// the state and the log lines (debug lines included) must be exactly those
// of a sequential run, when every request succeeds, when one fails
// somewhere in the middle, and against servers that treat requests sent
// ahead worse than one request at a time; and with retries on, a run
// survives passing failures and logs the retry lines where a sequential
// run logs them.
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "adapter/dispatch.h"
#include "adapter/env.h"
#include "adapter/run_config.h"
#include "adapter/state.h"
#include "json/encode.h"
#include "testing/log_capture.h"
#include "testing/loopback_server.h"
#include "testing/temp_dir.h"
#include "util/clock.h"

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

// How the server treats requests that come while others are being served.
enum class Hostile {
  kNone,
  kBusy503,         // 503 to a request that finds more than kBusyLimit being served
  kBusy429,         // the same with 429
  kBusyReset,       // the connection closed before any answer instead
  kOneAtATime,      // upgrade guidance one request after another, the first 30 slow
  kBigGuidance,     // guidance answers of 30 KB, past a small budget of answers sent ahead
  kSilentGuidance,  // guidance answered only after kSilence, past the time limit
  kAloneGuidance,   // guidance answered only while no other guidance request is open
};
constexpr int kBusyLimit = 3;
constexpr auto kBusyTime = std::chrono::milliseconds(1);
constexpr auto kSlowAnswer = std::chrono::milliseconds(25);
constexpr auto kSilence = std::chrono::milliseconds(2500);

// The server's end of the connection from the client's `port`, or -1.
int ConnectionFrom(int port) {
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  int found = -1;
  while (dirent* entry = readdir(fds)) {
    int fd = std::atoi(entry->d_name);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (fd <= 2 || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
        peer.sin_family != AF_INET || ntohs(peer.sin_port) != port)
      continue;
    found = fd;
    break;
  }
  closedir(fds);
  return found;
}

// Closes the server's end of the connection a request came on, so that the
// client gets no byte of an answer.
void CloseConnection(const httplib::Request& req) {
  if (int fd = ConnectionFrom(req.remote_port); fd >= 0) shutdown(fd, SHUT_RDWR);
}

// Whether the client from `port` has closed its connection (or it is gone).
bool ClientLeft(int port) {
  const int fd = ConnectionFrom(port);
  if (fd < 0) return true;
  pollfd watched{.fd = fd, .events = POLLRDHUP, .revents = 0};
  return poll(&watched, 1, 0) > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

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
                [this](const httplib::Request& req, httplib::Response& res) {
                  if (Fails(req, res)) return;
                  res.set_content(R"({"items":[{"versionName":"1.0","_meta":{"href":")" + Base() +
                                      R"(/api/projects/P1/versions/V1"}}]})",
                                  "application/json");
                });
    server_.Get("/api/projects/P1/versions/V1/vulnerable-bom-components",
                [this](const httplib::Request& req, httplib::Response& res) {
                  int offset = std::stoi(req.get_param_value("offset"));
                  if (hold_last_page_ && offset == 2000) {
                    std::unique_lock<std::mutex> lock(mu_);
                    guidance_before_last_page_ = guidance_came_.wait_for(
                        lock, std::chrono::seconds(5),
                        [this] { return guidance_seen_ > guidance_wanted_; });
                  }
                  if (Fails(req, res)) return;
                  int limit = std::stoi(req.get_param_value("limit")) + (overfull_pages_ ? 1 : 0);
                  std::string total;
                  {
                    std::lock_guard<std::mutex> lock(mu_);
                    total = total_count_;
                  }
                  if (total == kPageLength)
                    total = N(std::max(0, std::min(limit, kEntries - offset)));
                  std::string body =
                      (total.empty() ? "{" : R"({"totalCount":)" + total + ",") + R"("items":[)";
                  for (int i = offset; i < kEntries && i < offset + limit; ++i) {
                    body += (i > offset ? "," : "") + EntryJSON(i);
                  }
                  res.set_content(body + "]}", kBOMType);
                });
    server_.Get(
        "/api/components/c(\\d+)/.*", [this](const httplib::Request& req, httplib::Response& res) {
          {
            std::lock_guard<std::mutex> lock(mu_);
            ++guidance_seen_;
          }
          guidance_came_.notify_all();
          if (Fails(req, res)) return;
          std::string k = req.matches[1];
          std::string padding(hostile_ == Hostile::kBigGuidance ? 30000 : 0, ' ');
          res.set_content(R"({"shortTerm":{"versionName":"2.)" + k +
                              R"("},"longTerm":{"versionName":"3.)" + k + R"("}})" + padding,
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
    server_.http().new_task_queue = [] { return new httplib::ThreadPool(32); };
    ASSERT_FALSE(server_.Start());
    signal(SIGPIPE, SIG_IGN);  // answers written to connections the client gave up
    config_.ca_file = server_.ca_file();
    dir_.WriteFile("results/runs/2024-01-02-1/status/status.json",
                   R"({"projectName":"app","projectVersion":"1.0"})");
    dir_.WriteFile("results/runs/2024-01-02-1/scan/report.json",
                   R"([{"_meta":{"href":")" + Base() + R"(/api/scans/S1/results"}}])");
  }
  // The server's handlers use the members declared after it: its threads
  // end first.
  void TearDown() override {
    hostile_ = Hostile::kNone;
    server_.Stop();
  }

  std::string Base() const { return server_.base_url(); }

  // One listing entry: entry i belongs to component i mod kComponents;
  // every tenth component has no origin id, every seventh no
  // "vulnerabilities" link; a quarter of the entries are MEDIUM (left out
  // with a debug line) and some are not NEW. Entries past the first page
  // name their component version (and origin link) by another URL: the
  // guidance request of a key is the one its first entry gives.
  std::string EntryJSON(int i) const {
    int c = i % kComponents;
    std::string cv = Base() + "/api/components/c" + N(c) + "/versions/v" + N(c) +
                     (i >= 1000 ? "-seen-before" : "");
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
    if (TurnsAway(req, res)) return true;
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

  // The hostile server's part: true when it answered the request itself.
  bool TurnsAway(const httplib::Request& req, httplib::Response& res) {
    switch (hostile_) {
      case Hostile::kNone:
        return false;
      case Hostile::kBusy503:
      case Hostile::kBusy429:
      case Hostile::kBusyReset: {
        int now = ++busy_;
        std::this_thread::sleep_for(kBusyTime);
        --busy_;
        if (now <= kBusyLimit) return false;
        ++turned_away_;
        if (hostile_ == Hostile::kBusyReset) {
          CloseConnection(req);
          return true;
        }
        res.status = hostile_ == Hostile::kBusy503 ? 503 : 429;
        res.set_content("busy", "text/plain");
        return true;
      }
      case Hostile::kOneAtATime: {
        if (req.path.find("/upgrade-guidance") == std::string::npos) return false;
        std::lock_guard<std::mutex> one(one_at_a_time_);
        if (slow_answers_left_ > 0) {
          --slow_answers_left_;
          std::this_thread::sleep_for(kSlowAnswer);
        }
        return false;
      }
      case Hostile::kBigGuidance:
        return false;
      case Hostile::kSilentGuidance:
        if (req.path.find("/upgrade-guidance") != std::string::npos)
          std::this_thread::sleep_for(kSilence);
        return false;
      case Hostile::kAloneGuidance:
        return req.path.find("/upgrade-guidance") != std::string::npos && !Alone(req, res);
    }
    return false;
  }

  // Works on a guidance request for kBusyTime, then holds it while another
  // one is open (its client has not closed the connection), for at most
  // kSilence: true when it is then the only one, false when its own client
  // left or the time ran out.
  bool Alone(const httplib::Request& req, httplib::Response& res) {
    const auto until = std::chrono::steady_clock::now() + kSilence;
    std::unique_lock<std::mutex> lock(mu_);
    open_guidance_.insert(req.remote_port);
    lock.unlock();
    std::this_thread::sleep_for(kBusyTime);
    lock.lock();
    bool alone = false;
    bool held = false;
    while (std::chrono::steady_clock::now() < until && !ClientLeft(req.remote_port)) {
      std::erase_if(open_guidance_,
                    [&](int port) { return port != req.remote_port && ClientLeft(port); });
      if (open_guidance_.size() == 1) {
        alone = true;
        break;
      }
      if (!held) ++turned_away_;
      held = true;
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      lock.lock();
    }
    open_guidance_.erase(req.remote_port);
    if (!alone) {
      res.status = 500;
      res.set_content("never alone", "text/plain");
    }
    return alone;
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
    {
      std::lock_guard<std::mutex> one(one_at_a_time_);
      slow_answers_left_ = 30;
    }
    config_.requests = settings;
    server_.Publish();  // the fixture's settings, for the handlers
    State state;
    state.QuarmondSCA.URL = Base();
    state.QuarmondSCA.Token = "api-token";
    state.QuarmondSCA.Scan.Full = sagewise;
    state.QuarmondSCA.FixPR.Enabled = sagewise;
    state.QuarmondSCA.Automation.PRComment = !sagewise;
    state.Marrick.Completed = true;
    state.Marrick.Results.Path = dir_.Join("results");
    testsupport::LogCapture logs;
    RealEnv env(clock_);
    Outcome out;
    out.status = Dispatch(state, DefaultWaysOfWorking(env, config_));
    EXPECT_FALSE(json::EncodeIndented(state, &out.state));
    out.log = logs.Lines();
    return out;
  }

  testsupport::TempDir dir_;
  LoopbackServer server_{LoopbackServer::Scheme::kHttps};
  // What main would read: the server's certificate as SSL_CERT_FILE, and
  // the request settings of each run; the draws of its back-off waits.
  RunConfig config_;
  // The clock of the run's Env: the system's when null.
  std::shared_ptr<util::Clock> clock_;
  std::mutex mu_;
  std::map<std::string, std::vector<Answer>> failures_;
  std::atomic<bool> overfull_pages_{false};  // pages of one entry more than asked for
  // When set, the last page (offset 2000) is answered only once more than
  // guidance_wanted_ guidance requests have come, or after 5 s;
  // guidance_before_last_page_ says which.
  std::atomic<bool> hold_last_page_{false};
  std::condition_variable guidance_came_;
  int guidance_seen_ = 0;                   // guarded by mu_
  int guidance_wanted_ = 0;                 // guarded by mu_
  bool guidance_before_last_page_ = false;  // guarded by mu_
  // The "totalCount" of the listing pages as JSON text: kPageLength for each
  // page's own length, empty for none at all.
  std::string total_count_ = N(kEntries);
  static constexpr const char* kPageLength = "page length";
  std::atomic<Hostile> hostile_{Hostile::kNone};
  std::atomic<int> busy_{0};
  std::atomic<int> turned_away_{0};
  std::mutex one_at_a_time_;
  int slow_answers_left_ = 0;    // guarded by one_at_a_time_
  std::set<int> open_guidance_;  // the client ports of guidance requests held; guarded by mu_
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
    // In flight, and the threads that carry the transfers.
    for (auto [parallel, threads] : {std::pair{2, 1}, {8, 1}, {16, 1}, {8, 3}, {16, 3}}) {
      config_.transfer_threads = threads;
      Outcome ahead = Run(c.sagewise, RequestSettings{parallel, 0}, c.failures);
      config_.transfer_threads = 1;
      const std::string way = c.name + (", " + std::to_string(parallel)) + " on " +
                              std::to_string(threads) + " thread(s)";
      EXPECT_EQ(ahead.status, sequential.status) << way;
      EXPECT_EQ(ahead.state, sequential.state) << way;
      EXPECT_EQ(ahead.log, sequential.log) << way;
    }
  }
}

// With more than one request in flight the guidance requests of the keys
// a page names go out while later pages are still read: the server holds
// the last page back until a guidance request has come. Whether that page
// then succeeds or fails (the guidance answers are dropped unread), the
// run saves and logs what a sequential run does; when it succeeds the
// server saw the sequential run's requests, each once, only in another
// order: no guess was dropped by a page asked for after it.
TEST_F(ParallelTest, GuidanceGoesOutWhileTheListingIsRead) {
  const std::string refused = R"({"errorMessage":"refused here"})";
  auto sorted_targets = [this] {
    std::vector<std::string> targets;
    for (const testsupport::RecordedRequest& r : server_.requests()) targets.push_back(r.target);
    std::sort(targets.begin(), targets.end());
    return targets;
  };
  for (bool last_page_fails : {false, true}) {
    SCOPED_TRACE(last_page_fails ? "the last page fails" : "every request succeeds");
    std::map<std::string, std::vector<Answer>> failures;
    if (last_page_fails) {
      failures["/api/projects/P1/versions/V1/vulnerable-bom-components?offset=2000"] = {
          {500, refused}};
    }
    server_.ClearRecords();
    Outcome sequential = Run(true, RequestSettings{}, failures);
    EXPECT_EQ(sequential.status, last_page_fails ? 1 : 0);
    const std::vector<std::string> sequential_targets = sorted_targets();
    for (int parallel : {8, 16}) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        guidance_seen_ = 0;
        // More guidance answers than twice the requests in flight wait
        // for the listing's end: the connections stay busy while pages
        // are read.
        guidance_wanted_ = 2 * parallel;
        guidance_before_last_page_ = false;
      }
      hold_last_page_ = true;
      server_.ClearRecords();
      Outcome ahead = Run(true, RequestSettings{parallel, 0}, failures);
      hold_last_page_ = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        EXPECT_TRUE(guidance_before_last_page_) << parallel;
      }
      EXPECT_EQ(ahead.status, sequential.status) << parallel;
      EXPECT_EQ(ahead.state, sequential.state) << parallel;
      EXPECT_EQ(ahead.log, sequential.log) << parallel;
      if (!last_page_fails) {
        EXPECT_EQ(sorted_targets(), sequential_targets) << parallel;
      }
    }
  }
}

// Servers fill in a listing page's "totalCount" in many ways, none of
// which may change the run: the listing still ends on its short page, with
// the requests, the state and the log of a server that gives the true
// total, whether pages are asked for ahead or not.
TEST_F(ParallelTest, ListingTotalCountIsOnlyAHint) {
  const std::string page_path = "/api/projects/P1/versions/V1/vulnerable-bom-components";
  auto page_queries = [&] {
    std::vector<std::string> queries;
    for (const testsupport::RecordedRequest& r : server_.requests()) {
      if (r.path == page_path) queries.push_back(r.query);
    }
    return queries;
  };
  server_.ClearRecords();
  Outcome reference = Run(true, RequestSettings{}, {});
  ASSERT_EQ(reference.status, 0);
  const std::vector<std::string> want_queries = {"limit=1000&offset=0", "limit=1000&offset=1000",
                                                 "limit=1000&offset=2000"};
  ASSERT_EQ(page_queries(), want_queries);

  const char* totals[] = {
      kPageLength,  // 1000, 1000 and 500, each page its own length
      "0",
      "1",
      "-1",
      "-9223372036854775808",
      "123456789012345678901234567890",
      "9223372036854775807",
      "1e400",
      "2500.5",
      R"("2500")",
      "null",
      "[2500]",
      R"({"n":2500})",
      "",  // no "totalCount" at all
  };
  for (const char* total : totals) {
    SCOPED_TRACE(std::string("totalCount ") + (*total ? total : "absent"));
    {
      std::lock_guard<std::mutex> lock(mu_);
      total_count_ = total;
    }
    server_.ClearRecords();
    Outcome sequential = Run(true, RequestSettings{}, {});
    EXPECT_EQ(sequential.status, 0);
    EXPECT_EQ(sequential.state, reference.state);
    EXPECT_EQ(sequential.log, reference.log);
    EXPECT_EQ(page_queries(), want_queries);
    for (int parallel : {2, 8}) {
      Outcome ahead = Run(true, RequestSettings{parallel, 0}, {});
      EXPECT_EQ(ahead.status, 0) << parallel;
      EXPECT_EQ(ahead.state, reference.state) << parallel;
      EXPECT_EQ(ahead.log, reference.log) << parallel;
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

// Two 503 answers to the version lookup and a 429 with Retry-After to the
// first listing page: with retries on the run succeeds, and the retry lines
// stand where the failed requests are consumed, in a parallel run as in a
// sequential one. (Both requests are never sent ahead: a server that fails
// the first n requests of a kind would fail guesses instead, and the
// parallel run would then see fewer failures than the sequential one.)
// Time is moved by hand and every draw is one half, so the waits are known
// and nothing sleeps.
TEST_F(ParallelTest, RetriesSurvivePassingFailuresAndLogTheRetryLines) {
  const std::map<std::string, std::vector<Answer>> failures = {
      {"/api/projects/P1/versions", {{503, ""}, {503, ""}, {200, ""}}},
      {"/api/projects/P1/versions/V1/vulnerable-bom-components?offset=0",
       {{429, "", "1"}, {200, ""}}},
  };
  auto sequential_clock = std::make_shared<util::ManualClock>();
  auto ahead_clock = std::make_shared<util::ManualClock>();
  Outcome clean = Run(true, RequestSettings{}, {});
  config_.backoff_random = [] { return 0.5; };
  clock_ = sequential_clock;
  Outcome sequential = Run(true, RequestSettings{1, 3}, failures);
  clock_ = ahead_clock;
  Outcome ahead = Run(true, RequestSettings{8, 3}, failures);
  ASSERT_EQ(sequential.status, 0);
  EXPECT_EQ(sequential.state, clean.state);
  EXPECT_EQ(ahead.status, 0);
  EXPECT_EQ(ahead.state, clean.state);
  EXPECT_EQ(ahead.log, sequential.log);

  // The clean run's log and the retry lines: the two 503 answers of the
  // version lookup (half of 100 ms, then, refused again at the start of
  // the run, three quarters of 2 s), then the 429 of the first page (its
  // Retry-After).
  const std::string failed = "info: Request to Quarmond SCA API service failed";
  std::vector<std::string> retry_lines;
  for (const std::string& line : sequential.log) {
    if (line == failed || line.rfind("info: Retrying request in ", 0) == 0)
      retry_lines.push_back(line);
  }
  EXPECT_EQ(retry_lines, (std::vector<std::string>{failed, "info: Retrying request in 50ms", failed,
                                                   "info: Retrying request in 1.5s", failed,
                                                   "info: Retrying request in 1s"}));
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
        std::chrono::milliseconds(50), std::chrono::milliseconds(1500), std::chrono::seconds(1)};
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
// request writes, in a parallel run as in a sequential one. (Where the
// parallel run's budget runs out differs: a guess takes the first refusal
// of its request silently, so each request there needs one retry less.)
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
    config_.backoff_random = [] { return 0.5; };
    clock_ = std::make_shared<util::ManualClock>();
    Outcome out = Run(true, RequestSettings{parallel, 3}, failures);
    EXPECT_EQ(out.status, 1) << parallel;
    EXPECT_EQ(out.state, without.state) << parallel;
    // The refused guidance requests take two retries each, of which the
    // one answered gives its place back, until the thirty free retries and
    // a tenth of the requests are spent.
    int failed_lines = 0;
    std::vector<std::string> errors;
    for (const std::string& line : out.log) {
      failed_lines += line == "info: Request to Quarmond SCA API service failed";
      if (line.rfind("error: ", 0) == 0) errors.push_back(line);
    }
    ASSERT_EQ(errors.size(), 1u) << parallel;
    EXPECT_NE(errors[0].find("received unexpected response status code '503 Service "
                             "Unavailable' from Quarmond SCA API; not sent again: the retry "
                             "budget ran out ("),
              std::string::npos)
        << errors[0];
    if (parallel == 1) {
      EXPECT_EQ(failed_lines, 67);
      EXPECT_NE(errors[0].find("(34 retries for 46 requests)"), std::string::npos) << errors[0];
    }
  }
}

// The log with the waits of the retry lines left out: they are drawn at
// random, and the pacer may lengthen them.
std::vector<std::string> WithoutWaits(std::vector<std::string> log) {
  const std::string retrying = "info: Retrying request in ";
  for (std::string& line : log) {
    if (line.rfind(retrying, 0) == 0) line = retrying + "...";
  }
  return log;
}

// Servers that serve one request at a time well and requests sent ahead
// badly: each case ends in a parallel run exactly as in a sequential one,
// with retries off and on, and the server saw more requests (guesses that
// failed and were sent again).
TEST_F(ParallelTest, ServersThatTurnRequestsSentAheadAwayChangeNothing) {
  const std::string refused = R"({"errorMessage":"refused here"})";
  struct HostileCase {
    const char* name;
    bool sagewise;
    Hostile hostile;
    std::map<std::string, std::vector<Answer>> failures;
    int want_status;
  };
  const HostileCase cases[] = {
      {"fix PRs, 503 past three at once", true, Hostile::kBusy503, {}, 0},
      {"review comment, 429 past three at once", false, Hostile::kBusy429, {}, 0},
      {"fix PRs, connections closed past three at once", true, Hostile::kBusyReset, {}, 0},
      {"fix PRs, guidance one request at a time", true, Hostile::kOneAtATime, {}, 0},
      {"fix PRs, guidance held while another is open", true, Hostile::kAloneGuidance, {}, 0},
      {"fix PRs, answers past the budget", true, Hostile::kBigGuidance, {}, 0},
      {"fix PRs, 503 past three at once and a guidance request that always fails",
       true,
       Hostile::kBusy503,
       {{"/api/components/c57/versions/v57/origins/o57/upgrade-guidance", {{503, refused}}}},
       1},
  };
  for (const HostileCase& c : cases) {
    for (int retries : {0, 1}) {
      SCOPED_TRACE(std::string(c.name) + ", retries " + N(retries));
      hostile_ = c.hostile;
      RequestSettings settings;
      settings.retries = retries;
      // With 16 in flight a guidance request waits for up to 16 slow
      // answers; 300 ms is 12 of them.
      settings.request_timeout = std::chrono::milliseconds(300);
      // A guess the server holds waits for the quiet spell and then for the
      // server to see the others leave: on a busy machine (sanitizers, a
      // loaded CI runner) that can take most of 300 ms.
      if (c.hostile == Hostile::kAloneGuidance) settings.request_timeout = std::chrono::seconds(1);
      settings.ahead_budget_bytes = 100000;
      server_.ClearRecords();
      Outcome sequential = Run(c.sagewise, settings, c.failures);
      const size_t sequential_requests = server_.request_count();
      EXPECT_EQ(sequential.status, c.want_status) << sequential.log.back();
      EXPECT_EQ(turned_away_.exchange(0), 0);
      for (int parallel : retries == 0 ? std::vector<int>{4, 16} : std::vector<int>{16}) {
        settings.parallel_requests = parallel;
        server_.ClearRecords();
        Outcome ahead = Run(c.sagewise, settings, c.failures);
        EXPECT_EQ(ahead.status, sequential.status)
            << parallel << ": " << (ahead.log.empty() ? "" : ahead.log.back());
        EXPECT_EQ(ahead.state, sequential.state) << parallel;
        EXPECT_EQ(WithoutWaits(ahead.log), WithoutWaits(sequential.log)) << parallel;
        if (parallel == 16) {
          EXPECT_GT(server_.request_count(), sequential_requests);
        }
      }
      turned_away_ = 0;
    }
  }
}

std::vector<std::string> WithoutMillis(std::vector<std::string> log) {
  static const std::regex millis("after [0-9]+ milliseconds");
  for (std::string& line : log) line = std::regex_replace(line, millis, "after N milliseconds");
  return log;
}

// A server that never answers guidance in time, retries off: the run fails
// on the first guidance request. Sent ahead, that request is left alone in
// flight at the quiet spell and times out so: its time limit is its own,
// so the run ends about when the sequential one does (it used to wait the
// limit out once more alone, after the guesses started meanwhile had timed
// out too).
TEST_F(ParallelTest, ASilentServerHoldsAParallelRunNoLongerThanASequentialOne) {
  hostile_ = Hostile::kSilentGuidance;
  RequestSettings settings;
  settings.request_timeout = std::chrono::seconds(2);
  auto timed = [&](Outcome* out) {
    const auto began = std::chrono::steady_clock::now();
    *out = Run(true, settings, {});
    return std::chrono::steady_clock::now() - began;
  };
  Outcome sequential;
  const auto sequential_time = timed(&sequential);
  ASSERT_EQ(sequential.status, 1);
  for (int parallel : {4, 16}) {
    settings.parallel_requests = parallel;
    Outcome ahead;
    const auto ahead_time = timed(&ahead);
    EXPECT_EQ(ahead.status, 1) << parallel;
    EXPECT_EQ(ahead.state, sequential.state) << parallel;
    // libcurl's message gives the milliseconds it measured.
    EXPECT_EQ(WithoutMillis(ahead.log), WithoutMillis(sequential.log)) << parallel;
    // Waiting out the time limit twice (the guess, then the request sent
    // again alone) would take twice as long; the margin below that is for
    // a busy machine, where each run's start-up costs more.
    EXPECT_LE(ahead_time * 2, sequential_time * 3)
        << parallel << ": "
        << std::chrono::duration_cast<std::chrono::milliseconds>(ahead_time).count()
        << " ms, sequentially "
        << std::chrono::duration_cast<std::chrono::milliseconds>(sequential_time).count();
  }
}

// Near the budget of answers sent ahead, guidance answers of 30 KB against
// a budget of 100 KB (three answers): the window knows the budget from the
// start and a lane's answer size from its first answers, so no guess is
// started whose answer could not be kept; only the slow start before the
// first answer (at most 32 guesses in flight) can overflow it. With 64 in
// flight, learning the room only at the first overflow fetched the whole
// first burst twice (290 requests for 231), and every guess again and
// again before that (355 to 447).
TEST_F(ParallelTest, NearTheAnswerBudgetOnlyTheSlowStartIsFetchedTwice) {
  hostile_ = Hostile::kBigGuidance;
  RequestSettings settings;
  settings.ahead_budget_bytes = 100000;
  server_.ClearRecords();
  Outcome sequential = Run(true, settings, {});
  const size_t sequential_requests = server_.request_count();
  ASSERT_EQ(sequential.status, 0);
  for (int parallel : {4, 16, 64}) {
    settings.parallel_requests = parallel;
    server_.ClearRecords();
    Outcome ahead = Run(true, settings, {});
    EXPECT_EQ(ahead.state, sequential.state) << parallel;
    EXPECT_EQ(ahead.log, sequential.log) << parallel;
    EXPECT_LE(server_.request_count() * 100, sequential_requests * 105 + size_t{32} * 100)
        << parallel << ": " << server_.request_count() << " requests, sequentially "
        << sequential_requests;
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
    EXPECT_EQ(ClientOptions(settings).size(),
              size_t{settings.parallel_requests > 1} + size_t{settings.retries > 0});
  }
}

}  // namespace
}  // namespace adapter
