// The Sagewise way of working end to end: the dispatch callback runs
// against a real HTTPS server on loopback that plays the SCA server, with a
// Marrick run folder in a temporary folder.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapter/entry_points.h"
#include "adapter/state.h"
#include "adapter/vulnerable_bom.h"
#include "json/encode.h"
#include "sdk/state_file.h"
#include "testing/log_capture.h"
#include "testing/loopback_server.h"
#include "testing/temp_dir.h"

namespace adapter {
namespace {

using testsupport::LoopbackServer;
using testsupport::RecordedRequest;

constexpr const char* kPagePath = "/api/projects/P1/versions/V1/vulnerable-bom-components";
constexpr const char* kStatusJson =
    R"({"formatVersion":"1.0","marrickVersion":"9.1","projectName":"app","projectVersion":"1.0"})";

struct Answer {
  int status = 200;
  std::string body;
};

class FixPRTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Post("/api/tokens/authenticate", Serve(&token_answer_));
    server_.Get("/api/projects", Serve(&project_answer_));
    server_.Get("/api/projects/P1/versions", Serve(&version_answer_));
    server_.Get(kPagePath, [this](const httplib::Request& req, httplib::Response& res) {
      if (page_failure_) return Reply(*page_failure_, res);
      size_t offset = std::stoul(req.get_param_value("offset"));
      size_t limit = std::stoul(req.get_param_value("limit"));
      std::string body = R"({"totalCount":)" + std::to_string(entries_.size()) + R"(,"items":[)";
      for (size_t i = offset; i < entries_.size() && i < offset + limit; ++i) {
        std::string entry;
        EXPECT_FALSE(json::EncodeCompact(entries_[i], &entry));
        if (i > offset) body += ",";
        body += entry;
      }
      res.set_content(body + "]}", "application/vnd.quarmondsoftware.bill-of-materials-6+json");
    });
    server_.Get("/api/components/.*", [this](const httplib::Request& req, httplib::Response& res) {
      auto it = guidance_answers_.find(req.path);
      Reply(it != guidance_answers_.end() ? it->second : default_guidance_, res);
    });
    ASSERT_FALSE(server_.Start());
    config_.ca_file = server_.ca_file();
    ResetCase();
  }

  // Puts the server answers, the run folder and the state back to a run
  // that succeeds, for each case of a table.
  void ResetCase() {
    const std::string base = server_.base_url();
    token_answer_ = {200, R"({"bearerToken":"bearer-1","expiresInMilliseconds":60000})"};
    // The versions link names another host, an escape and a query; only its
    // decoded path counts.
    project_answer_ = {
        200,
        R"({"items":[{"name":"app","_meta":{"links":[)"
        R"({"rel":"self","href":")" +
            base +
            R"(/api/projects/P1"},)"
            R"({"rel":"versions","href":"https://elsewhere.invalid/api/projects/P%31/versions?limit=5"}]}}]})"};
    version_answer_ = {200, R"({"items":[{"versionName":"1.0","_meta":{"href":")" + base +
                                R"(/api/projects/P1/versions/V1"}}]})"};
    page_failure_.reset();
    entries_.clear();
    guidance_answers_.clear();
    default_guidance_ = {
        200, R"({"componentName":"c","versionName":"1","shortTerm":{"versionName":"2.0.0"},)"
             R"("longTerm":{"versionName":"3.0.0"}})"};
    server_.ClearRecords();

    results_root_ = dir_.MakeDir("case" + std::to_string(++case_number_) + "/results");
    dir_.WriteFile(
        "case" + std::to_string(case_number_) + "/results/runs/2024-01-01-1/status/status.json",
        R"({"projectName":"old"})");
    dir_.WriteFile(
        "case" + std::to_string(case_number_) + "/results/runs/2024-01-02-1/status/status.json",
        kStatusJson);

    state_ = State{};
    state_.QuarmondSCA.URL = base;
    state_.QuarmondSCA.Token = "api-token";
    state_.QuarmondSCA.Scan.Full = true;
    state_.QuarmondSCA.FixPR.Enabled = true;
    state_.Marrick.Completed = true;
    state_.Marrick.Results.Path = results_root_;
    // An issue from an earlier run: kept on failure, replaced on success.
    auto earlier = std::make_shared<QuarmondIssue>();
    earlier->Component = "earlier";
    state_.QuarmondSCA.Issues = std::vector<json::Ref<QuarmondIssue>>{earlier};
  }

  LoopbackServer::Handler Serve(const Answer* answer) {
    return [answer](const httplib::Request&, httplib::Response& res) { Reply(*answer, res); };
  }
  static void Reply(const Answer& answer, httplib::Response& res) {
    res.status = answer.status;
    if (!answer.body.empty()) res.set_content(answer.body, "application/json");
  }

  // Publish: the answers set so far for the handlers, and what the
  // handlers read done before the test changes it.
  int Run() {
    server_.Publish();
    sdk::stateFile<State> queues;
    int status = ResultsCallback(config_)(queues, state_);
    server_.Publish();
    return status;
  }

  // The address of a component version on the fake server.
  std::string ComponentAddress(const std::string& component, const std::string& version) const {
    return server_.base_url() + ComponentPath(component, version);
  }
  static std::string ComponentPath(const std::string& component, const std::string& version) {
    return "/api/components/" + component + "/versions/" + version;
  }

  // One listing entry. Its "vulnerabilities" link names the origin
  // "ov-<component>" unless the test changes the links.
  bomComponentItems Entry(const std::string& component, const std::string& version,
                          const std::string& origin_id, const std::string& vulnerability,
                          const std::string& severity, const std::string& status = "NEW") const {
    bomComponentItems e;
    e.ComponentVersion = ComponentAddress(component, version);
    e.ComponentName = component;
    e.ComponentVersionName = version;
    e.ComponentVersionOriginName = "npmjs";
    e.ComponentVersionOriginId = origin_id;
    e.Meta.Links = std::vector<link>{
        {"upgrade-guidance", e.ComponentVersion + "/upgrade-guidance"},
        {"vulnerabilities", e.ComponentVersion + "/origins/ov-" + component + "/vulnerabilities"}};
    e.VulnerabilityWithRemediation = {vulnerability, "about " + vulnerability, status, severity};
    return e;
  }

  std::vector<RecordedRequest> RequestsTo(const std::string& prefix) const {
    std::vector<RecordedRequest> out;
    for (const RecordedRequest& r : server_.requests()) {
      if (r.path.rfind(prefix, 0) == 0) out.push_back(r);
    }
    return out;
  }
  std::vector<std::string> GuidancePaths() const {
    std::vector<std::string> out;
    for (const RecordedRequest& r : RequestsTo("/api/components/")) out.push_back(r.path);
    return out;
  }

  // Each issue as "<key> <severity> [<name>:<severity> ...]".
  std::vector<std::string> IssueSummary() const {
    std::vector<std::string> out;
    for (const json::Ref<QuarmondIssue>& issue : json::Elems(state_.QuarmondSCA.Issues)) {
      std::string line = issue->UniqueName() + " " + issue->severity + " [";
      bool first = true;
      for (const QuarmondVuln& v : json::Elems(issue->Vulnerabilities)) {
        line += (first ? "" : " ") + v.Name + ":" + v.Severity;
        first = false;
      }
      out.push_back(line + "]");
    }
    return out;
  }

  std::vector<std::string> Messages(logging::Level level) const { return logs_.Messages(level); }

  // A listing page of 1000 empty entries, `before_items` in front of its
  // "items".
  static std::string FullPage(const std::string& before_items) {
    std::string body = "{" + before_items + R"("items":[{})";
    for (int i = 1; i < 1000; ++i) body += ",{}";
    return body + "]}";
  }

  testsupport::TempDir dir_;
  LoopbackServer server_{LoopbackServer::Scheme::kHttps};
  testsupport::LogCapture logs_;
  State state_;
  // What main would read: the server's certificate as SSL_CERT_FILE.
  RunConfig config_;
  std::string results_root_;
  int case_number_ = 0;

  Answer token_answer_, project_answer_, version_answer_, default_guidance_;
  std::optional<Answer> page_failure_;
  std::vector<bomComponentItems> entries_;
  std::map<std::string, Answer> guidance_answers_;
};

TEST_F(FixPRTest, CollectsIssuesOfTheScannedVersion) {
  entries_ = {Entry("alpha", "1.0", "oid-a", "CVE-1", "HIGH"),
              Entry("alpha", "1.0", "oid-a", "CVE-2", "CRITICAL")};
  ASSERT_EQ(Run(), 0);
  EXPECT_TRUE(Messages(logging::Level::kError).empty());

  EXPECT_EQ(state_.QuarmondSCA.Project.ID, "P1");
  EXPECT_EQ(state_.QuarmondSCA.Project.Version.ID, "V1");
  ASSERT_EQ(json::Elems(state_.QuarmondSCA.Issues).size(), 1u);
  const QuarmondIssue& issue = *state_.QuarmondSCA.Issues->at(0);
  EXPECT_EQ(issue.severity, "CRITICAL");
  // As saved: every field filled, the vulnerabilities CRITICAL first, and the
  // hidden severity left out.
  std::string saved;
  ASSERT_FALSE(json::EncodeCompact(issue, &saved));
  const std::string address = ComponentAddress("alpha", "1.0");
  EXPECT_EQ(
      saved,
      R"({"component":"alpha","originId":"oid-a","version":"1.0",)"
      R"("componentVersionOriginUrl":")" +
          address +
          R"(/origins/ov-alpha","manager":"npmjs",)"
          R"("vulnerabilities":[{"name":"CVE-2","description":"about CVE-2","severity":"CRITICAL"},)"
          R"({"name":"CVE-1","description":"about CVE-1","severity":"HIGH"}],)"
          R"("shortTerm":"2.0.0","LongTerm":"3.0.0"})");

  // Token, project, version (at the path of the versions link, on our
  // server), one page, one guidance request; all but the first with the
  // bearer token.
  std::vector<RecordedRequest> reqs = server_.requests();
  std::vector<std::string> targets;
  for (const RecordedRequest& r : reqs) targets.push_back(r.method + " " + r.path);
  EXPECT_EQ(targets,
            (std::vector<std::string>{
                "POST /api/tokens/authenticate", "GET /api/projects",
                "GET /api/projects/P1/versions", std::string("GET ") + kPagePath,
                "GET " + ComponentPath("alpha", "1.0") + "/origins/ov-alpha/upgrade-guidance"}));
  for (size_t i = 1; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].HeaderValue("Authorization"), "Bearer bearer-1") << reqs[i].path;
  }
  EXPECT_EQ(reqs[3].HeaderValue("Accept"),
            "application/vnd.quarmondsoftware.bill-of-materials-6+json");
  EXPECT_EQ(reqs[4].HeaderValue("Accept"),
            "application/vnd.quarmondsoftware.component-detail-5+json");

  std::vector<std::string> infos = Messages(logging::Level::kInfo);
  auto logged = [&](const std::string& line) {
    return std::find(infos.begin(), infos.end(), line) != infos.end();
  };
  EXPECT_TRUE(logged("Vulnerabilities retrieved successfully"));
  EXPECT_TRUE(logged("Fetching upgrade guidance for vulnerable BOMs..."));
}

TEST_F(FixPRTest, PagesThroughTheListingInThousands) {
  struct Case {
    size_t entries;
    std::vector<std::string> queries;
  } cases[] = {
      {1000, {"limit=1000&offset=0", "limit=1000&offset=1000"}},
      {999, {"limit=1000&offset=0"}},
      {2001, {"limit=1000&offset=0", "limit=1000&offset=1000", "limit=1000&offset=2000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries);
    ResetCase();
    for (size_t i = 0; i < c.entries; ++i) {
      entries_.push_back(Entry("alpha", "1.0", "oid-a", "CVE-" + std::to_string(i), "HIGH"));
    }
    ASSERT_EQ(Run(), 0);
    std::vector<std::string> queries;
    for (const RecordedRequest& r : RequestsTo(kPagePath)) queries.push_back(r.query);
    EXPECT_EQ(queries, c.queries);
    // Every entry of every page ends up in the one issue, in order.
    ASSERT_EQ(json::Elems(state_.QuarmondSCA.Issues).size(), 1u);
    const auto& vulns = json::Elems(state_.QuarmondSCA.Issues->at(0)->Vulnerabilities);
    ASSERT_EQ(vulns.size(), c.entries);
    EXPECT_EQ(vulns.back().Name, "CVE-" + std::to_string(c.entries - 1));
    EXPECT_EQ(GuidancePaths().size(), 1u);
  }
}

TEST_F(FixPRTest, FiltersBySeveritiesNormalisedInPlace) {
  using Severities = json::List<std::string>;
  struct Case {
    const char* name;
    Severities configured;
    Severities saved;
    std::string info;
    std::vector<std::string> collected;
  } cases[] = {
      {"absent",
       std::nullopt,
       std::nullopt,
       "No severity filter is provided using default severities to filter issues: CRITICAL, HIGH",
       {"CRITICAL", "HIGH"}},
      {"empty",
       std::vector<std::string>{},
       std::vector<std::string>{},
       "No severity filter is provided using default severities to filter issues: CRITICAL, HIGH",
       {"CRITICAL", "HIGH"}},
      {"trimmed and upper-cased",
       std::vector<std::string>{" high", "Critical\t"},
       std::vector<std::string>{"HIGH", "CRITICAL"},
       "Using configured severities to filter issues: HIGH, CRITICAL",
       {"CRITICAL", "HIGH"}},
      {"repeated",
       std::vector<std::string>{"low", "LOW"},
       std::vector<std::string>{"LOW", "LOW"},
       "Using configured severities to filter issues: LOW, LOW",
       {"LOW"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetCase();
    logs_.Clear();
    state_.QuarmondSCA.FixPR.Filter.Severities = c.configured;
    entries_ = {Entry("c", "1", "oc", "CVE-C", "CRITICAL"), Entry("h", "1", "oh", "CVE-H", "HIGH"),
                Entry("m", "1", "om", "CVE-M", "MEDIUM"), Entry("l", "1", "ol", "CVE-L", "LOW")};
    ASSERT_EQ(Run(), 0);
    EXPECT_EQ(state_.QuarmondSCA.FixPR.Filter.Severities, c.saved);
    std::vector<std::string> infos = Messages(logging::Level::kInfo);
    EXPECT_NE(std::find(infos.begin(), infos.end(), c.info), infos.end());
    std::vector<std::string> collected;
    for (const auto& issue : json::Elems(state_.QuarmondSCA.Issues))
      collected.push_back(issue->severity);
    EXPECT_EQ(collected, c.collected);
  }
}

TEST_F(FixPRTest, RejectsSeverityOutsideTheAvailableOnesBeforeAnyPage) {
  struct Case {
    std::vector<std::string> configured;
    std::string shown;
    std::vector<std::string> saved;  // normalised up to the failing entry
  } cases[] = {
      {{"urgent"}, "URGENT", {"URGENT"}},
      {{""}, "", {""}},
      {{" low", "urgent ", " medium"}, "URGENT", {"LOW", "URGENT", " medium"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    ResetCase();
    logs_.Clear();
    state_.QuarmondSCA.FixPR.Filter.Severities = c.configured;
    entries_ = {Entry("h", "1", "oh", "CVE-H", "HIGH")};
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(
        Messages(logging::Level::kError),
        std::vector<std::string>{"Invalid severity: " + c.shown +
                                 ", the available severities are [CRITICAL, HIGH, MEDIUM, LOW]"});
    EXPECT_TRUE(RequestsTo(kPagePath).empty());
    EXPECT_EQ(state_.QuarmondSCA.FixPR.Filter.Severities, c.saved);
    EXPECT_EQ(state_.QuarmondSCA.Project.ID, "P1");
    EXPECT_EQ(state_.QuarmondSCA.Project.Version.ID, "V1");
    EXPECT_EQ(IssueSummary(), std::vector<std::string>{"earlier/  []"});
  }
}

TEST_F(FixPRTest, SkipsEntriesThatAreNotNewOrDifferInCaseOfSeverity) {
  entries_ = {Entry("a", "1", "oa", "CVE-A", "HIGH", "new"), Entry("b", "1", "ob", "CVE-B", "High"),
              Entry("c", "1", "oc", "CVE-C", "CRITICAL", "REMEDIATION_COMPLETE"),
              Entry("d", "1", "od", "CVE-D", "HIGH"), Entry("e", "1", "oe", "CVE-E", "MEDIUM")};
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(IssueSummary(), std::vector<std::string>{"od HIGH [CVE-D:HIGH]"});
  std::vector<std::string> ignored;
  for (const std::string& m : Messages(logging::Level::kDebug)) {
    if (m.rfind("Ignoring", 0) == 0) ignored.push_back(m);
  }
  EXPECT_EQ(ignored,
            (std::vector<std::string>{"Ignoring vulnerability CVE-B of b with severity High",
                                      "Ignoring vulnerability CVE-E of e with severity MEDIUM"}));
  EXPECT_EQ(GuidancePaths().size(), 1u);
}

TEST_F(FixPRTest, GroupsByOriginIdElseByNameAndVersion) {
  entries_ = {Entry("alpha", "1.0", "oid-a", "CVE-1", "HIGH"),
              Entry("beta", "2.0", "", "CVE-3", "HIGH"),
              Entry("alpha", "1.0", "oid-a", "CVE-2", "HIGH"),
              Entry("beta", "2.0", "", "CVE-4", "HIGH"), Entry("beta", "2.1", "", "CVE-5", "HIGH"),
              // Another component under the same origin id joins that issue.
              Entry("gamma", "7", "oid-a", "CVE-6", "HIGH")};
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(IssueSummary(),
            (std::vector<std::string>{"oid-a HIGH [CVE-1:HIGH CVE-2:HIGH CVE-6:HIGH]",
                                      "beta/2.0 HIGH [CVE-3:HIGH CVE-4:HIGH]",
                                      "beta/2.1 HIGH [CVE-5:HIGH]"}));
  // One guidance request per issue, when its key is first met.
  EXPECT_EQ(GuidancePaths(),
            (std::vector<std::string>{
                ComponentPath("alpha", "1.0") + "/origins/ov-alpha/upgrade-guidance",
                ComponentPath("beta", "2.0") + "/origins/ov-beta/upgrade-guidance",
                ComponentPath("beta", "2.1") + "/origins/ov-beta/upgrade-guidance"}));
  // The issue keeps the fields of the entry that made it.
  EXPECT_EQ(state_.QuarmondSCA.Issues->at(0)->Component, "alpha");
}

TEST_F(FixPRTest, AsksForOriginGuidanceOrGenericGuidanceWithAWarning) {
  struct Case {
    const char* name;
    std::vector<link> links;  // hrefs relative to the component address ("@" stands for it)
    std::string origin_url;   // likewise
    std::string guidance;     // path suffix after the component path
    bool warns;               // the generic lookup was chosen
  } cases[] = {
      {"origin",
       {{"vulnerabilities", "@/origins/abc/vulnerabilities"}},
       "@/origins/abc",
       "/origins/abc/upgrade-guidance",
       false},
      {"no link", {{"self", "@"}}, "", "/upgrade-guidance", true},
      {"only the suffix", {{"vulnerabilities", "/vulnerabilities"}}, "", "/upgrade-guidance", true},
      {"short href taken whole",
       {{"vulnerabilities", "short"}},
       "short",
       "/origins/short/upgrade-guidance",
       false},
      {"origin url ending in a slash",
       {{"vulnerabilities", "@/origins/abc//vulnerabilities"}},
       "@/origins/abc/",
       "/upgrade-guidance",
       true},
      {"dot",
       {{"vulnerabilities", "@/origins/./vulnerabilities"}},
       "@/origins/.",
       "/origins/upgrade-guidance",
       false},
      {"dot dot",
       {{"vulnerabilities", "@/origins/../vulnerabilities"}},
       "@/origins/..",
       "/upgrade-guidance",
       false},
      {"first vulnerabilities link only",
       {{"Vulnerabilities", "@/origins/case/vulnerabilities"},
        {"vulnerabilities", "@/origins/first/vulnerabilities"},
        {"vulnerabilities", "@/origins/second/vulnerabilities"}},
       "@/origins/first",
       "/origins/first/upgrade-guidance",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetCase();
    logs_.Clear();
    const std::string address = ComponentAddress("alpha", "1.0");
    auto expand = [&](std::string s) {
      if (!s.empty() && s[0] == '@') s = address + s.substr(1);
      return s;
    };
    bomComponentItems e = Entry("alpha", "1.0", "o\"1", "CVE-1", "HIGH");
    e.Meta.Links.emplace();
    for (const link& l : c.links) e.Meta.Links->push_back({l.Rel, expand(l.Href)});
    entries_ = {e};
    ASSERT_EQ(Run(), 0);
    EXPECT_EQ(GuidancePaths(),
              std::vector<std::string>{ComponentPath("alpha", "1.0") + c.guidance});
    ASSERT_EQ(json::Elems(state_.QuarmondSCA.Issues).size(), 1u);
    EXPECT_EQ(state_.QuarmondSCA.Issues->at(0)->ComponentVersionOriginUrl, expand(c.origin_url));
    EXPECT_EQ(state_.QuarmondSCA.Issues->at(0)->ShortTerm, "2.0.0");
    std::vector<std::string> warnings;
    if (c.warns) {
      warnings.push_back(
          "Origin ID not found for \"o\\\"1\". Generic upgrade guidance will be used.");
    }
    EXPECT_EQ(Messages(logging::Level::kWarning), warnings);
  }
}

TEST_F(FixPRTest, OrdersIssuesAndVulnerabilitiesBySeverity) {
  state_.QuarmondSCA.FixPR.Filter.Severities =
      std::vector<std::string>{"CRITICAL", "HIGH", "MEDIUM"};
  auto add = [&](const std::string& key, int count, const std::string& severity) {
    for (int i = 0; i < count; ++i) {
      entries_.push_back(Entry(key, "1", key, key + "-" + std::to_string(i), severity));
    }
  };
  add("m", 1, "MEDIUM");
  add("h3a", 1, "HIGH");
  add("h3b", 1, "HIGH");
  add("h5", 5, "HIGH");
  add("h3a", 2, "HIGH");
  add("c1", 1, "CRITICAL");
  add("h3b", 2, "HIGH");
  entries_.push_back(Entry("mix", "1", "mix", "mix-h1", "HIGH"));
  entries_.push_back(Entry("mix", "1", "mix", "mix-c", "CRITICAL"));
  entries_.push_back(Entry("mix", "1", "mix", "mix-h2", "HIGH"));
  entries_.push_back(Entry("mix", "1", "mix", "mix-m", "MEDIUM"));
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(IssueSummary(),
            (std::vector<std::string>{
                "mix CRITICAL [mix-c:CRITICAL mix-h1:HIGH mix-h2:HIGH mix-m:MEDIUM]",
                "c1 CRITICAL [c1-0:CRITICAL]",
                "h5 HIGH [h5-0:HIGH h5-1:HIGH h5-2:HIGH h5-3:HIGH h5-4:HIGH]",
                "h3a HIGH [h3a-0:HIGH h3a-0:HIGH h3a-1:HIGH]",
                "h3b HIGH [h3b-0:HIGH h3b-0:HIGH h3b-1:HIGH]",
                "m MEDIUM [m-0:MEDIUM]",
            }));
}

TEST_F(FixPRTest, FailedGuidanceRequestKeepsTheEarlierIssues) {
  entries_ = {Entry("a", "1", "oa", "CVE-A", "HIGH"), Entry("b", "1", "ob", "CVE-B", "HIGH"),
              Entry("a", "1", "oa", "CVE-A2", "HIGH"), Entry("c", "1", "oc", "CVE-C", "HIGH"),
              Entry("d", "1", "od", "CVE-D", "HIGH")};
  guidance_answers_[ComponentPath("c", "1") + "/origins/ov-c/upgrade-guidance"] = {
      500, R"({"errorMessage":"guidance is down"})"};
  EXPECT_EQ(Run(), 1);
  EXPECT_EQ(
      Messages(logging::Level::kError),
      std::vector<std::string>{
          "Failed to get upgrade guidance for oc(originVersionID=\"ov-c\") : guidance is down: "
          "Get vulnerable BOM upgrade guidance: received unexpected response status code "
          "'500 Internal Server Error' from Quarmond SCA API"});
  EXPECT_EQ(GuidancePaths().size(), 3u);  // the fourth key is never asked for
  EXPECT_EQ(IssueSummary(), std::vector<std::string>{"earlier/  []"});
  EXPECT_EQ(state_.QuarmondSCA.Project.ID, "P1");
  EXPECT_EQ(state_.QuarmondSCA.Project.Version.ID, "V1");
}

// Entries are grouped page by page and the guidance follows the last page,
// yet the per-entry lines still come out in entry order: the debug line of
// an ignored entry stands where the entry stood among the keys' warnings,
// across a page boundary too, and a failing request cuts the lines after it.
TEST_F(FixPRTest, LogsEntryLinesInEntryOrderAcrossPages) {
  struct Case {
    const char* name;
    bool fail_c;
    std::vector<std::string> lines;
    std::vector<std::string> guidance;
  } cases[] = {
      {"all guidance answered",
       false,
       {"info: Vulnerabilities retrieved successfully",
        "info: Fetching upgrade guidance for vulnerable BOMs...",
        "debug: Ignoring vulnerability CVE-M0 of m with severity MEDIUM",
        "warning: Origin ID not found for \"oa\". Generic upgrade guidance will be used.",
        "debug: Ignoring vulnerability CVE-L999 of l with severity LOW",
        "warning: Origin ID not found for \"oc\". Generic upgrade guidance will be used.",
        "debug: Ignoring vulnerability CVE-M1001 of m with severity MEDIUM"},
       {"a", "b", "c", "d"}},
      {"guidance of the third key fails",
       true,
       {"info: Vulnerabilities retrieved successfully",
        "info: Fetching upgrade guidance for vulnerable BOMs...",
        "debug: Ignoring vulnerability CVE-M0 of m with severity MEDIUM",
        "warning: Origin ID not found for \"oa\". Generic upgrade guidance will be used.",
        "debug: Ignoring vulnerability CVE-L999 of l with severity LOW",
        "warning: Origin ID not found for \"oc\". Generic upgrade guidance will be used."},
       {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetCase();
    auto without_origin = [&](bomComponentItems e) {
      e.Meta.Links = std::vector<link>{{"self", e.ComponentVersion}};
      return e;
    };
    entries_.push_back(Entry("m", "1", "om", "CVE-M0", "MEDIUM"));
    entries_.push_back(without_origin(Entry("a", "1", "oa", "CVE-A", "HIGH")));
    while (entries_.size() < 999) entries_.push_back(Entry("b", "1", "ob", "CVE-B", "HIGH"));
    entries_.push_back(Entry("l", "1", "ol", "CVE-L999", "LOW"));
    // The second page.
    entries_.push_back(without_origin(Entry("c", "1", "oc", "CVE-C", "CRITICAL")));
    entries_.push_back(Entry("m", "1", "om", "CVE-M1001", "MEDIUM"));
    entries_.push_back(Entry("d", "1", "od", "CVE-D", "HIGH"));
    if (c.fail_c) {
      guidance_answers_[ComponentPath("c", "1") + "/upgrade-guidance"] = {500, ""};
    }
    logs_.Clear();
    EXPECT_EQ(Run(), c.fail_c ? 1 : 0);

    std::vector<std::string> lines;
    for (const std::string& line : logs_.Lines()) {
      for (const char* kept :
           {"debug: Ignoring", "warning: Origin", "info: Vulnerabilities", "info: Fetching"}) {
        if (line.rfind(kept, 0) == 0) lines.push_back(line);
      }
    }
    EXPECT_EQ(lines, c.lines);
    // Both pages are read before the first guidance request.
    std::vector<std::string> targets;
    for (const RecordedRequest& r : server_.requests()) {
      if (r.path == kPagePath) targets.push_back("page");
      if (r.path.rfind("/api/components/", 0) == 0) targets.push_back(r.path.substr(16, 1));
    }
    std::vector<std::string> want = {"page", "page"};
    want.insert(want.end(), c.guidance.begin(), c.guidance.end());
    EXPECT_EQ(targets, want);
    if (c.fail_c) {
      EXPECT_EQ(IssueSummary(), std::vector<std::string>{"earlier/  []"});
    } else {
      EXPECT_EQ(json::Elems(state_.QuarmondSCA.Issues).size(), 4u);
    }
  }
}

// Numbers of any size in keys the listing does not declare, and a lone
// surrogate escape in a text it does, are valid JSON: the page is read.
TEST_F(FixPRTest, ReadsPagesWithHugeNumbersAndLoneSurrogates) {
  const std::string component = ComponentAddress("alpha", "1.0");
  page_failure_ = Answer{
      200,
      R"({"totalCount":1,"_meta":{"count":99999999999999999999},"items":[{)"
      R"("componentVersion":")" +
          component +
          R"(","componentName":"alpha",)"
          R"("componentVersionName":"1.0","componentVersionOriginId":"oid-a","riskScore":1e400,)"
          R"("vulnerabilityWithRemediation":{"vulnerabilityName":"CVE-1","description":"a \ud800 b",)"
          R"("remediationStatus":"NEW","severity":"HIGH","cvss":[-1E+999,123456789012345678901234567890]}}]})"};
  ASSERT_EQ(Run(), 0) << ::testing::PrintToString(Messages(logging::Level::kError));
  ASSERT_EQ(json::Elems(state_.QuarmondSCA.Issues).size(), 1u);
  const QuarmondIssue& issue = *state_.QuarmondSCA.Issues->at(0);
  ASSERT_EQ(json::Elems(issue.Vulnerabilities).size(), 1u);
  EXPECT_EQ(issue.Vulnerabilities->at(0).Description, "a \xef\xbf\xbd b");
}

TEST_F(FixPRTest, VersionWithoutEntriesSavesNoIssues) {
  ASSERT_EQ(Run(), 0);
  ASSERT_TRUE(state_.QuarmondSCA.Issues.has_value());
  EXPECT_TRUE(state_.QuarmondSCA.Issues->empty());
  EXPECT_TRUE(GuidancePaths().empty());
  std::string saved;
  ASSERT_FALSE(json::EncodeCompact(state_.QuarmondSCA, &saved));
  EXPECT_EQ(saved.find("\"issues\""), std::string::npos) << saved;
}

TEST_F(FixPRTest, EachFailureLogsOneErrorLineWithItsStatus) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::function<std::string()> line;  // the one error line expected
    bool prefix_only;                   // the line's end is another layer's wording
    int status;
    bool ids_written;
    size_t requests;
  } cases[] = {
      {"no url", [this] { state_.QuarmondSCA.URL.clear(); },
       [] {
         return std::string(
             "Missing mandatory fields: Please check 'quarmondsca.url' and 'quarmondsca.token'");
       },
       false, 1, false, 0},
      {"no token", [this] { state_.QuarmondSCA.Token.clear(); },
       [] {
         return std::string(
             "Missing mandatory fields: Please check 'quarmondsca.url' and 'quarmondsca.token'");
       },
       false, 1, false, 0},
      {"scan not completed", [this] { state_.Marrick.Completed = false; },
       [] { return std::string("There is no marrick scan to gather results from"); }, false, 0,
       false, 0},
      {"no runs folder", [this] { state_.Marrick.Results.Path = results_root_ + "/none"; },
       [this] {
         return "Unable to read marrick run path open " + results_root_ +
                "/none/runs: no such file or directory";
       },
       false, 1, false, 0},
      {"status file missing",
       [this] {
         dir_.MakeDir("case" + std::to_string(case_number_) + "/results/runs/2024-01-03-1");
       },
       [this] {
         return "Unable to read status json file from path at " + results_root_ +
                "/runs/2024-01-03-1/status/status.json";
       },
       false, 1, false, 0},
      {"status file not json",
       [this] {
         dir_.WriteFile("case" + std::to_string(case_number_) +
                            "/results/runs/2024-01-02-1/status/status.json",
                        "{\"projectName\":");
       },
       [] { return std::string("Unable to parse status file "); }, true, 1, false, 0},
      {"status key not text",
       [this] {
         dir_.WriteFile("case" + std::to_string(case_number_) +
                            "/results/runs/2024-01-02-1/status/status.json",
                        R"({"projectName":5})");
       },
       [] { return std::string("Unable to parse status file "); }, true, 1, false, 0},
      {"url does not parse", [this] { state_.QuarmondSCA.URL = "https://127.0.0.1:port"; },
       [] { return std::string("Unable to create API Client Provided base URL "); }, true, 1, false,
       0},
      {"token refused",
       [this] {
         token_answer_ = {401, R"({"errorMessage":"Invalid credentials"})"};
       },
       [] {
         return std::string(
             "Unable to obtain new access tokenInvalid credentials: Get Bearer Token: "
             "received unexpected response status code '401 Unauthorized' from "
             "Quarmond SCA API ");
       },
       false, 1, false, 1},
      {"project not found",
       [this] {
         project_answer_ = {200, R"({"items":[]})"};
       },
       [] {
         return std::string(
             "Unable to get project id No Quarmond SCA project found in Quarmond SCA "
             "server with the given project name: app Make sure that the project "
             "exists and you have access to it.\n");
       },
       false, 1, false, 2},
      {"no versions link",
       [this] {
         project_answer_ = {
             200,
             R"({"items":[{"name":"app","_meta":{"links":[{"rel":"Versions","href":"/api/projects/P1/versions"}]}}]})"};
       },
       [] { return std::string("Unable to find version link inside project"); }, false, 1, false,
       2},
      {"first versions link empty",
       [this] {
         project_answer_ = {
             200,
             R"({"items":[{"name":"app","_meta":{"links":[{"rel":"versions","href":""},{"rel":"versions","href":"/api/projects/P1/versions"}]}}]})"};
       },
       [] { return std::string("Unable to find version link inside project"); }, false, 1, false,
       2},
      {"versions link does not parse",
       [this] {
         project_answer_ = {
             200,
             R"({"items":[{"name":"app","_meta":{"links":[{"rel":"versions","href":"https://h/api/%zz"}]}}]})"};
       },
       [] { return std::string("Error while getting url path from version link: "); }, true, 1,
       false, 2},
      // Links the server sends never show their user info in a line.
      {"versions link with user info does not parse",
       [this] {
         project_answer_ = {
             200,
             R"({"items":[{"name":"app","_meta":{"links":[{"rel":"versions","href":"https://bob:PASSWORD@h/api/%zz"}]}}]})"};
       },
       [] {
         return std::string(
             "Error while getting url path from version link: parse "
             "\"https://xxxxx@h/api/%zz\": invalid URL escape \"%zz\"");
       },
       false, 1, false, 2},
      {"versions link naming another server with user info in its path",
       [this] {
         project_answer_ = {
             200,
             R"({"items":[{"name":"app","_meta":{"links":[{"rel":"versions","href":"https://h//bob:PASSWORD@elsewhere.test/versions"}]}}]})"};
       },
       [this] {
         return "Unable to get version data get version from //xxxxx@elsewhere.test/versions "
                "failed: Get Version Data: refusing to send credentials to "
                "https://elsewhere.test, which is not the configured server " +
                server_.base_url();
       },
       false, 1, false, 2},
      {"component version link with user info does not parse",
       [this] {
         entries_.push_back(Entry("alpha", "1.0", "oid-a", "CVE-1", "HIGH"));
         entries_.back().ComponentVersion = "https://bob:PASSWORD@elsewhere.test/api/%zz";
       },
       [] {
         return std::string(
             "Failed to get upgrade guidance for oid-a(originVersionID=\"ov-alpha\") : Get "
             "vulnerable BOM upgrade guidance: provided URL path "
             "https://xxxxx@elsewhere.test/api/%zz/origins/ov-alpha/upgrade-guidance is not "
             "valid: parse "
             "\"https://xxxxx@elsewhere.test/api/%zz/origins/ov-alpha/upgrade-guidance\": "
             "invalid URL escape \"%zz\"");
       },
       false, 1, true, 4},
      // Two million empty projects would take half a gigabyte as records.
      {"project answer of millions of empty items",
       [this] {
         std::string body = R"({"items":[{})";
         for (int i = 1; i < 2'000'000; ++i) body += ",{}";
         project_answer_ = {200, body + "]}"};
       },
       [] {
         return std::string(
             "Unable to get project id Get Project: error decoding data for "
             "response: json: the lists and maps of the text would take more than ");
       },
       true, 1, false, 2},
      {"version not found",
       [this] {
         version_answer_ = {200, R"({"items":[]})"};
       },
       [] {
         return std::string(
             "Unable to get version data No version found in Quarmond SCA server "
             "(/api/projects/P1/versions) with the given project version: 1.0 Make "
             "sure that the version exists\n");
       },
       false, 1, false, 3},
      {"version address too short",
       [this] {
         version_answer_ = {200, R"({"items":[{"versionName":"1.0","_meta":{"href":"P1/V1"}}]})"};
       },
       [] {
         return std::string("Unable to get project and version id from version address \"P1/V1\"");
       },
       false, 1, false, 3},
      {"page refused",
       [this] {
         page_failure_ = Answer{500, R"({"errorMessage":"listing is down"})"};
       },
       [] {
         return std::string(
             "Failed to get vulnerable BOMs: listing is down: Get vulnerable BOM "
             "components: received unexpected response status code '500 Internal "
             "Server Error' from Quarmond SCA API");
       },
       false, 1, true, 4},
      // A server that answers the same full page whatever the offset: its
      // total, true for the first page, ends nothing; the entry bound does.
      {"full pages without end and a total",
       [this] {
         page_failure_ = Answer{200, FullPage(R"("totalCount":1000,)")};
       },
       [] {
         return std::string(
             "Failed to get vulnerable BOMs: the listing holds more than 1000000 "
             "entries, the most read from one version");
       },
       false, 1, true, 3 + 1001},
      {"full pages without a total",
       [this] {
         page_failure_ = Answer{200, FullPage("")};
       },
       [] {
         return std::string(
             "Failed to get vulnerable BOMs: the listing holds more than 1000000 "
             "entries, the most read from one version");
       },
       false, 1, true, 3 + 1001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetCase();
    c.setup();
    logs_.Clear();
    EXPECT_EQ(Run(), c.status);
    std::vector<std::string> errors = Messages(logging::Level::kError);
    ASSERT_EQ(errors.size(), 1u) << (errors.empty() ? "" : errors[0]);
    std::string want = c.line();
    if (c.prefix_only) {
      EXPECT_EQ(errors[0].substr(0, want.size()), want) << errors[0];
      EXPECT_GT(errors[0].size(), want.size());
    } else {
      EXPECT_EQ(errors[0], want);
    }
    EXPECT_EQ(server_.request_count(), c.requests);
    EXPECT_EQ(state_.QuarmondSCA.Project.ID, c.ids_written ? "P1" : "");
    EXPECT_EQ(state_.QuarmondSCA.Project.Version.ID, c.ids_written ? "V1" : "");
    EXPECT_EQ(IssueSummary(), std::vector<std::string>{"earlier/  []"});
  }
}

}  // namespace
}  // namespace adapter
