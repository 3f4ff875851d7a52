// Brisq-scan runs through the dispatch callback against a loopback server
// and a temporary Marrick results folder.
#include "adapter/brisq_scan.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapter/entry_points.h"
#include "adapter/state.h"
#include "sdk/state_file.h"
#include "testing/log_capture.h"
#include "testing/loopback_server.h"
#include "testing/temp_dir.h"

namespace adapter {
namespace {

// The run folder, relative to the results folder the rig points the state at. The "no scan folder"
// case creates only this directory and its expected error spells the same name, so this constant,
// kReport and that message have to change together.
constexpr const char kRun[] = "runs/2024-05-01-10-00-00-000";
constexpr const char kReport[] = "runs/2024-05-01-10-00-00-000/scan/report.json";
// Compared byte for byte, so the space and line feed at the end count. It stands alone as the
// description when the server's answer holds no items.
constexpr const char kMarker[] =
    "<!-- Comment managed by quarmond-sca-results, do not modify!--> \n";
// Follows the marker as soon as the server's answer holds items, even if every one of them is
// filtered out and the table has no rows.
constexpr const char kHeadline[] = "### &#10060; Found dependencies violating policy!\r\n";
// The order is also the order of the cells in each expected row; the paging test relies on
// "Dependency" being at index 1.
const std::vector<std::string> kHeads = {"Policies Violated",
                                         "Dependency",
                                         "License(s)",
                                         "Vulnerabilities",
                                         "Short Term Recommended Upgrade",
                                         "Long Term Recommended Upgrade"};

// Satisfies the queue interface that the results callback takes and drops whatever is queued, so
// the tests judge a run only by its state, its log and the requests it sent.
class NoQueues : public sdk::SDKState<State> {
 public:
  void DeQueAdapters(const std::vector<json::Raw>& /*adapters*/) override {}
  void DeQueStages(const std::vector<std::string>& /*stages*/) override {}
  void QueueUpAdapters(const std::vector<json::Raw>& /*adapters*/) override {}
  void QueueUpStages(const std::vector<std::string>& /*stages*/) override {}
};

// The body is captured by value because the handler runs long after the caller's argument is gone.
// An empty body sets no content at all, which gives the "results refused" case an error without a
// server message in front.
httplib::Server::Handler Answer(int status, std::string body) {
  return [status, body](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    if (!body.empty()) res.set_content(body, "application/json");
  };
}

// `text` with every "%U" replaced by `url`.
std::string Fill(std::string text, const std::string& url) {
  // The search starts again from the beginning after each replacement, so `url` must not contain
  // "%U" itself or the loop would not end.
  for (size_t at; (at = text.find("%U")) != std::string::npos;) text.replace(at, 2, url);
  return text;
}

// Copies the cells into plain nested vectors so that a whole table compares in one expectation. An
// absent record or column list reads as empty through json::Elems.
std::vector<std::vector<std::string>> Rows(const CommentTable& table) {
  std::vector<std::vector<std::string>> rows;
  for (const Record& r : json::Elems(table.Records)) rows.push_back(json::Elems(r.Columns));
  return rows;
}

// A completed Brisq scan asking for the review comment, with one issue of
// another adapter already queued, a results folder and a loopback server
// whose token exchange answers `token_status` and `token_body`. Routes are
// registered before Start.
struct BrisqScanRig {
  // Sets everything the first steps check except the server URL, which Start fills in. The queued
  // linter issue makes appending visible: the list holds one issue after a failed or skipped run
  // and two after a run that adds the table.
  BrisqScanRig() {
    state.QuarmondSCA.Token = "api-token";
    state.QuarmondSCA.Automation.PRComment = true;
    state.Marrick.Completed = true;
    state.Marrick.Results.Path = dir.path();
    CommenterIssue other;
    other.UID = "LinterResults";
    other.From = "Linter";
    other.CommentType = "string";
    other.Comment = "line too long";
    state.Commenter.Issues = std::vector<CommenterIssue>{other};
  }

  // The token route reads token_status and token_body when the request arrives, not when it is
  // registered, so a test may still change them after Start. The handler holds `this`, so the rig
  // has to stay where it was built while the server runs.
  void Start() {
    server.Post("/api/tokens/authenticate",
                [this](const httplib::Request&, httplib::Response& res) {
                  res.status = token_status;
                  res.set_content(token_body, "application/json");
                });
    // A fatal assertion in a helper leaves only the helper: if the server does not start, the
    // calling test goes on with an empty URL in the state.
    ASSERT_FALSE(server.Start());
    state.QuarmondSCA.URL = server.base_url();
  }
  // Gives a usable address only once the server has started. Handlers registered earlier therefore
  // call it while answering a request, not while being set up.
  std::string Url(const std::string& path) const { return server.base_url() + path; }
  // Returns the path of the written file, which the tests expect to find again in the debug line
  // and in the report errors.
  std::string WriteReport(const std::string& text) const { return dir.WriteFile(kReport, text); }

  // Runs the whole dispatch rather than createCommentsFromBrisqScan directly, so a failure shows
  // as exit code 1, an error line in the log and an unsuccessful test entry instead of a returned
  // error.
  int Run() {
    NoQueues queues;
    return results(queues, state);
  }

  // A missing map or a missing "quarmond" entry also counts as no success. The failure test looks
  // at the entry itself, since this method could not tell a recorded failure from nothing
  // recorded.
  bool Succeeded() const {
    const auto& tests = state.Commenter.Test;
    return tests && tests->count("quarmond") && tests->at("quarmond").ResultFetcher.Successful;
  }
  size_t IssueCount() const { return json::Elems(state.Commenter.Issues).size(); }
  // Needs a present list with at least one issue. The run's own issue is found here because
  // AppendComment pushes it behind those already queued.
  const CommenterIssue& LastIssue() const { return state.Commenter.Issues->back(); }

  // "METHOD target" of every request the server saw.
  std::vector<std::string> Requests() const {
    // Uses the target as it was sent, query and escapes included, so the expectations also pin
    // down how parameters are encoded and in which order the requests go out.
    std::vector<std::string> out;
    for (const testsupport::RecordedRequest& r : server.requests()) {
      out.push_back(r.method + " " + r.target);
    }
    return out;
  }

  int token_status = 200;
  // The token value comes back in the check of the Authorization header; the lifetime is two hours
  // (7,200,000 ms).
  std::string token_body = R"({"bearerToken":"bearer-1","expiresInMilliseconds":7200000})";
  testsupport::TempDir dir;
  testsupport::LoopbackServer server;
  testsupport::LogCapture logs;
  State state;
};

// Five components, three of which become rows. Log4j is reached only by a path of three entries,
// so it is transitive; jackson-databind is direct, but its only policy is resolved. Lodash has a
// path of three entries and one of two, and the shorter one is enough to make it direct. Left-pad
// has no vulnerabilities or guidance and covers the empty cells, and its unknown key must be
// ignored.
const char kServerResults[] = R"({
  "totalCount": 5,
  "items": [
    {
      "componentName": "Apache Commons Text",
      "versionName": "1.9",
      "componentIdentifier": "maven:org.apache.commons:commons-text:1.9",
      "externalId": "org.apache.commons:commons-text:1.9",
      "violatingPolicies": [
        {"policyName": "Security Vulnerabilities", "policySeverity": "CRITICAL", "policyStatus": "IN_VIOLATION"},
        {"policyName": "Not Required", "policySeverity": "LOW", "policyStatus": "IN_VIOLATION"},
        {"policyName": "License Review", "policySeverity": "MAJOR", "policyStatus": "IN_VIOLATION"},
        {"policyName": "Outdated Version", "policySeverity": "MINOR", "policyStatus": "RESOLVED"}
      ],
      "policyViolationVulnerabilities": [
        {"name": "CVE-2022-42889", "vulnSeverity": "CRITICAL", "overallScore": 9.8,
         "violatingPolicies": [{"policyName": "Security Vulnerabilities"}],
         "_meta": {"href": "https://sca.example.test/api/vulnerabilities/CVE-2022-42889"}},
        {"name": "BDSA-2022-2750", "vulnSeverity": "HIGH", "overallScore": 7.25,
         "violatingPolicies": [],
         "_meta": {"href": "https://sca.example.test/api/vulnerabilities/BDSA-2022-2750"}}
      ],
      "shortTermUpgradeGuidance": {"versionName": "1.10.0",
        "vulnerabilityRisk": {"critical": 0, "high": 0, "medium": 1, "low": 0, "unscored": 2}},
      "longTermUpgradeGuidance": {"versionName": "1.11.0",
        "vulnerabilityRisk": {"critical": 0, "high": 0, "medium": 0, "low": 0, "unscored": 0}},
      "dependencyTrees": [["my-app", "Apache Commons Text"]]
    },
    {
      "componentName": "Apache Log4j Core",
      "componentIdentifier": "maven:org.apache.logging.log4j:log4j-core:2.14.1",
      "violatingPolicies": [{"policyName": "Security Vulnerabilities", "policyStatus": "IN_VIOLATION"}],
      "policyViolationVulnerabilities": [{"name": "CVE-2021-44228", "vulnSeverity": "CRITICAL", "overallScore": 10}],
      "dependencyTrees": [["my-app", "spring-boot-starter-logging", "Apache Log4j Core"]]
    },
    {
      "componentName": "jackson-databind",
      "componentIdentifier": "maven:com.fasterxml.jackson.core:jackson-databind:2.13.0",
      "violatingPolicies": [{"policyName": "Security Vulnerabilities", "policyStatus": "RESOLVED"}],
      "dependencyTrees": [["my-app", "jackson-databind"]]
    },
    {
      "componentName": "lodash",
      "componentIdentifier": "npm:lodash:4.17.20",
      "violatingPolicies": [{"policyName": "Security Vulnerabilities", "policyStatus": "IN_VIOLATION"}],
      "policyViolationVulnerabilities": [
        {"name": "CVE-2021-23337", "vulnSeverity": "HIGH", "overallScore": 10,
         "violatingPolicies": [{"policyName": "Security Vulnerabilities"}],
         "_meta": {"href": "https://sca.example.test/api/vulnerabilities/CVE-2021-23337"}}
      ],
      "shortTermUpgradeGuidance": {},
      "longTermUpgradeGuidance": {"versionName": "4.17.21", "externalId": "lodash@4.17.21",
        "vulnerabilityRisk": {"critical": 1, "high": 2, "medium": 0, "low": 3, "unscored": 5}},
      "dependencyTrees": [["my-app", "webpack", "lodash"], ["my-app", "lodash"]]
    },
    {
      "componentName": "left-pad",
      "componentIdentifier": "npm:left-pad:1.3.0",
      "violatingPolicies": [{"policyName": "Banned Component", "policyStatus": "IN_VIOLATION"}],
      "dependencyTrees": [["my-app", "left-pad"]],
      "unknownKey": {"nested": [1, 2, 3]}
    }
  ]
})";

// Follows one run from report to table: cell contents, the full list of requests and the full list
// of log lines, so an additional lookup or log line fails the test too.
TEST(BrisqScan, BuildsTheTableOfDirectViolatingDependencies) {
  BrisqScanRig t;
  t.server.Get("/api/scans/7f3c/results", Answer(200, kServerResults));
  // The server sees the identifier still escaped once.
  t.server.Get("/api/components", [&t](const httplib::Request& req, httplib::Response& res) {
    std::string q = req.get_param_value("q");
    // The default answer finds nothing. Left-pad ends up here, which gives its "N/A" licence cell
    // and the warning at the end of the log.
    std::string body = R"({"totalCount":0,"items":[]})";
    // The wire carries "%253A", and the server's own decoding turns that into "%3A". An identifier
    // escaped only once would arrive with plain colons, match neither branch and leave the licence
    // cells at "N/A".
    if (q == "maven%3Aorg.apache.commons%3Acommons-text%3A1.9") {
      body =
          R"({"totalCount":1,"items":[{"componentName":"maven:org.apache.commons:commons-text:1.9",)"
          R"("versionName":"1.9","version":")" +
          t.Url("/api/components/commons-text/versions/1-9") + R"("}]})";
    } else if (q == "npm%3Alodash%3A4.17.20") {
      body = R"({"totalCount":1,"items":[{"componentName":"npm:lodash:4.17.20","version":")" +
             t.Url("/api/components/lodash/versions/4-17-20") + R"("}]})";
    }
    res.set_content(body, "application/json");
  });
  // Two licences are offered, but the expected cell links only the first. The lodash version below
  // gives a licence without an address, which shows as plain text.
  t.server.Get(
      "/api/components/commons-text/versions/1-9",
      Answer(
          200,
          R"({"versionName":"1.9","license":{"type":"DISJUNCTIVE","licenses":[)"
          R"({"name":"Apache License 2.0","license":"https://sca.example.test/api/licenses/apache-2.0"},)"
          R"({"name":"MIT License","license":"https://sca.example.test/api/licenses/mit"}]}})"));
  t.server.Get("/api/components/lodash/versions/4-17-20",
               Answer(200, R"({"license":{"licenses":[{"name":"MIT License"}]}})"));
  t.Start();
  // Of all this only the address in the element's own "_meta" steers the run. The other keys prove
  // that a fully filled element decodes, and the licence's address "x" is not requested.
  std::string report = t.WriteReport(R"([
    {"componentName": "Apache Commons Text", "componentIdentifier": "maven:org.apache.commons:commons-text:1.9",
     "versionName": "1.9", "violatingPolicyNames": ["Security Vulnerabilities"],
     "policyViolationVulnerabilities": [{"name": "CVE-2022-42889"}],
     "policyViolationLicenses": [{"licenseName": "Apache License 2.0", "_meta": {"href": "x"}}],
     "_meta": {"href": ")" + t.Url("/api/scans/7f3c/results") +
                                     R"("}}
  ])");

  ASSERT_EQ(t.Run(), 0);

  EXPECT_TRUE(t.Succeeded());
  ASSERT_EQ(t.IssueCount(), 2u);
  EXPECT_EQ(t.state.Commenter.Issues->front().UID, "LinterResults");
  const CommenterIssue& issue = t.LastIssue();
  EXPECT_EQ(issue.UID, "QuarmondSCAResults");
  EXPECT_EQ(issue.From, "Quarmond SCA");
  EXPECT_EQ(issue.CommentType, "table");
  // AppendComment leaves these three fields alone, so they must still hold their defaults.
  EXPECT_EQ(issue.File, "");
  EXPECT_EQ(issue.LineNumber, 0);
  EXPECT_EQ(issue.Comment, "");
  ASSERT_TRUE(issue.CommentTable);
  const CommentTable& table = *issue.CommentTable;
  EXPECT_EQ(table.Description, std::string(kMarker) + kHeadline);
  EXPECT_EQ(json::Elems(table.Heads), kHeads);
  // Upgrade cells add critical, high, medium and low but not unscored: 1.10.0 has 0+0+1+0 = 1
  // although 2 are unscored, and 4.17.21 has 1+2+0+3 = 6. Guidance without a version gives an
  // empty cell. The cross marks only vulnerabilities that list a violating policy, so the BDSA
  // entry has none. Its score 7.25 is an exact tie in binary and prints with the even digit, 7.2.
  const std::vector<std::vector<std::string>> want = {
      {"Security Vulnerabilities<br/>License Review", "Apache Commons Text",
       "[Apache License 2.0](https://sca.example.test/api/licenses/apache-2.0)",
       ("&#10060; &nbsp; "
        "[CVE-2022-42889](https://sca.example.test/api/vulnerabilities/CVE-2022-42889)"
        " CRITICAL CVSS 9.8<br/>"
        "[BDSA-2022-2750](https://sca.example.test/api/vulnerabilities/BDSA-2022-2750) HIGH CVSS "
        "7.2"),
       "1.10.0 (1 known vulnerabilities)", "1.11.0 (0 known vulnerabilities)"},
      {"Security Vulnerabilities", "lodash", "MIT License",
       ("&#10060; &nbsp; "
        "[CVE-2021-23337](https://sca.example.test/api/vulnerabilities/CVE-2021-23337)"
        " HIGH CVSS 10.0"),
       "", "4.17.21 (6 known vulnerabilities)"},
      {"Banned Component", "left-pad", "N/A", "", "", ""},
  };
  EXPECT_EQ(Rows(table), want);

  // Only records cost licence lookups, one search and one version each.
  EXPECT_EQ(
      t.Requests(),
      (std::vector<std::string>{
          "POST /api/tokens/authenticate",
          "GET /api/scans/7f3c/results?limit=1000",
          "GET /api/components?limit=1000&q=maven%253Aorg.apache.commons%253Acommons-text%253A1.9",
          "GET /api/components/commons-text/versions/1-9",
          "GET /api/components?limit=1000&q=npm%253Alodash%253A4.17.20",
          "GET /api/components/lodash/versions/4-17-20",
          "GET /api/components?limit=1000&q=npm%253Aleft-pad%253A1.3.0",
      }));
  // Index 1 is the results request, as the token exchange comes first. Its bearer token is the one
  // that exchange handed out, and it must carry exactly one Accept value.
  testsupport::RecordedRequest fetch = t.server.requests()[1];
  EXPECT_EQ(fetch.HeaderValue("Authorization"), "Bearer bearer-1");
  EXPECT_EQ(fetch.HeaderValues("Accept"),
            std::vector<std::string>{"application/vnd.quarmondsoftware.scan-5+json"});
  EXPECT_EQ(t.logs.Lines(),
            (std::vector<std::string>{
                "debug: reading report file \"" + report + "\"",
                "info: Bearer token retrieved successfully",
                "warning: Search for component npm:left-pad:1.3.0 returned no results",
            }));
}

// Breaks one step per case, in the order the steps run. In the "no report file" case the search
// for the report succeeds with an empty path and only the read fails, hence the two spaces in its
// message.
TEST(BrisqScan, FailuresEndTheRunWithTheirErrorAndAddNothing) {
  const std::string kMissing =
      "Missing mandatory fields: Please check 'quarmondsca.url' and 'quarmondsca.token'";
  // Also given to the cases that fail before the report is read, so that the setting under test is
  // the only thing wrong.
  const std::string kGoodReport = R"([{"_meta":{"href":"%U/api/scans/1/results"}}])";
  struct Case {
    const char* name;
    std::function<void(BrisqScanRig&)> setup;  // after the server started
    std::string report;                        // "%U" is the server's address; none when empty
    int results_status;
    std::string results_body;
    std::string error;  // the whole message, or its start when `prefix`;
                        // "%R" is the report's path, "%D" the results folder
    bool prefix;
    // Shows how far the run got: 0 when it failed before the token exchange, 1 when the token was
    // refused, 2 when the token was granted and the results request failed.
    size_t requests;
  } cases[] = {
      {"no url", [](BrisqScanRig& t) { t.state.QuarmondSCA.URL.clear(); }, kGoodReport, 200, "{}",
       kMissing, false, 0},
      {"no token", [](BrisqScanRig& t) { t.state.QuarmondSCA.Token.clear(); }, kGoodReport, 200,
       "{}", kMissing, false, 0},
      {"scan not completed", [](BrisqScanRig& t) { t.state.Marrick.Completed = false; },
       kGoodReport, 200, "{}", "There is no marrick scan to gather results from", false, 0},
      {"client not created", [](BrisqScanRig& t) { t.state.QuarmondSCA.URL = "http://[::1"; },
       kGoodReport, 200, "{}",
       "Unable to create API Client Provided base URL http://[::1 is not valid", true, 0},
      {"no runs folder", [](BrisqScanRig&) {}, "", 200, "{}", "Unable to read marrick run path ",
       true, 0},
      {"no scan folder", [](BrisqScanRig& t) { t.dir.MakeDir(kRun); }, "", 200, "{}",
       "read directory %D/runs/2024-05-01-10-00-00-000/scan error: ", true, 0},
      {"no report file",
       [](BrisqScanRig& t) { t.dir.WriteFile(std::string(kRun) + "/scan/notes.txt", "[]"); }, "",
       200, "{}", "read report file  error: ", true, 0},
      {"report is not JSON", [](BrisqScanRig&) {}, "[{", 200, "{}",
       "unmarshal report file %R error: ", true, 0},
      {"report is an object", [](BrisqScanRig&) {}, R"({"_meta":{"href":"x"}})", 200, "{}",
       "unmarshal report file %R error: ", true, 0},
      {"report field of another kind", [](BrisqScanRig&) {}, R"([{"_meta":"x"}])", 200, "{}",
       "unmarshal report file %R error: ", true, 0},
      {"token refused",
       [](BrisqScanRig& t) {
         t.token_status = 401;
         t.token_body = R"({"errorMessage":"Invalid credentials"})";
       },
       kGoodReport, 200, "{}",
       "unable to obtain new access token: Invalid credentials: Get Bearer Token: received "
       "unexpected response status code '401 Unauthorized' from Quarmond SCA API",
       false, 1},
      {"results refused", [](BrisqScanRig&) {}, kGoodReport, 403, "",
       "get brisq scan server results error: Get brisq scan server results: received unexpected "
       "response status code '403 Forbidden' from Quarmond SCA API",
       false, 2},
      {"results refused with a message", [](BrisqScanRig&) {}, kGoodReport, 404,
       R"({"errorMessage":"Scan 100% gone"})",
       "get brisq scan server results error: Scan 100% gone: Get brisq scan server results: "
       "received unexpected response status code '404 Not Found' from Quarmond SCA API",
       false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BrisqScanRig t;
    t.server.Get("/api/scans/1/results", Answer(c.results_status, c.results_body));
    t.Start();
    std::string report_path;
    // Written after Start because the address in it exists only then. An empty text writes no file
    // and leaves the folder layout to the case's setup.
    if (!c.report.empty()) report_path = t.WriteReport(Fill(c.report, t.server.base_url()));
    // Comes after Start and the report so that it has the last word, for instance when it clears
    // the URL that Start stored in the state.
    c.setup(t);

    EXPECT_EQ(t.Run(), 1);

    std::vector<std::string> lines = t.logs.Lines();
    ASSERT_FALSE(lines.empty());
    // The "%" in "Scan 100% gone" is followed by a space, so neither replacement below touches it.
    // That it arrives unchanged shows that the server's text is not taken for a format string.
    std::string want = "error: " + c.error;
    for (size_t at; (at = want.find("%R")) != std::string::npos;) want.replace(at, 2, report_path);
    for (size_t at; (at = want.find("%D")) != std::string::npos;) want.replace(at, 2, t.dir.path());
    // Messages that end in the detail of a lower layer, such as the file system or the JSON
    // decoder, are compared only up to the point where that detail begins.
    if (c.prefix) {
      EXPECT_EQ(lines.back().substr(0, want.size()), want) << lines.back();
    } else {
      EXPECT_EQ(lines.back(), want);
    }
    // The outcome has to be recorded for a failed run as well. These two checks are fatal because
    // the dereference and at() below need the map and its entry.
    ASSERT_TRUE(t.state.Commenter.Test);
    ASSERT_EQ(t.state.Commenter.Test->count("quarmond"), 1u);
    EXPECT_FALSE(t.state.Commenter.Test->at("quarmond").ResultFetcher.Successful);
    // Still the linter's issue alone: the table is appended in the last step, which no failing run
    // reaches.
    EXPECT_EQ(t.IssueCount(), 1u);
    EXPECT_EQ(t.server.request_count(), c.requests);
  }
}

// Covers an empty array, an array of blanks and null, which decodes to an absent list and counts
// as empty.
TEST(BrisqScan, EmptyReportSkipsWithoutRequestOrIssue) {
  for (const char* report : {"[]", " null\n", "\n[ ]\n"}) {
    SCOPED_TRACE(report);
    BrisqScanRig t;
    t.Start();
    t.WriteReport(report);

    EXPECT_EQ(t.Run(), 0);

    EXPECT_TRUE(t.Succeeded());
    EXPECT_EQ(t.IssueCount(), 1u);
    // Not even a token is requested, which holds only as long as SkipEmptyReport stands before
    // ExchangeToken in the list of steps.
    EXPECT_EQ(t.server.request_count(), 0u);
    EXPECT_EQ(
        t.logs.Messages(logging::Level::kInfo),
        std::vector<std::string>{"no brisq scan results found, skipping create commenter issue"});
  }
}

// An element without "_meta" leaves the address empty. That is no error: the request goes to the
// root of the configured server, with the limit still added.
TEST(BrisqScan, ReportWithoutAddressFetchesTheBaseUrl) {
  BrisqScanRig t;
  t.server.Get("/", Answer(200, R"({"totalCount":0,"items":[]})"));
  t.Start();
  t.WriteReport(R"([{"componentName":"a"}])");
  // Makes the issue list absent instead of empty, so AppendComment has to create it. This is why
  // one issue, not two, is expected below.
  t.state.Commenter.Issues.reset();

  ASSERT_EQ(t.Run(), 0);

  EXPECT_EQ(t.Requests(),
            (std::vector<std::string>{"POST /api/tokens/authenticate", "GET /?limit=1000"}));
  // An answer without items still gives the issue: heads, no records, no headline.
  ASSERT_EQ(t.IssueCount(), 1u);
  ASSERT_TRUE(t.LastIssue().CommentTable);
  const CommentTable& table = *t.LastIssue().CommentTable;
  EXPECT_EQ(table.Description, kMarker);
  EXPECT_EQ(json::Elems(table.Heads), kHeads);
  EXPECT_TRUE(Rows(table).empty());
}

// The answer gives no totalCount, which therefore reads as 0; the two items received already reach
// it and no second page is requested. Component "a" drops out for its path of three entries, "c"
// for its resolved policy.
TEST(BrisqScan, OnlyTheFirstElementsAddressIsFetched) {
  BrisqScanRig t;
  // Every item is transitive or resolved: no records, yet the headline.
  t.server.Get("/api/scans/first/results", Answer(200, R"({"items":[
    {"componentName":"a","violatingPolicies":[{"policyName":"P"}],"dependencyTrees":[["app","b","a"]]},
    {"componentName":"c","violatingPolicies":[{"policyName":"P","policyStatus":"RESOLVED"}],
     "dependencyTrees":[["app","c"]]}]})"));
  t.server.Get("/api/scans/second/results", Answer(200, R"({"items":[]})"));
  t.Start();
  t.WriteReport(Fill(R"([{"_meta":{"href":"%U/api/scans/first/results"}},
                         {"_meta":{"href":"%U/api/scans/second/results"}}])",
                     t.server.base_url()));

  ASSERT_EQ(t.Run(), 0);

  EXPECT_EQ(t.Requests(), (std::vector<std::string>{"POST /api/tokens/authenticate",
                                                    "GET /api/scans/first/results?limit=1000"}));
  ASSERT_EQ(t.IssueCount(), 2u);
  const CommentTable& table = *t.LastIssue().CommentTable;
  EXPECT_EQ(table.Description, std::string(kMarker) + kHeadline);
  EXPECT_TRUE(Rows(table).empty());
}

// Server text placed into cells shows as written: a "|" would split the
// row, a line break end it, "<" and ">" open markup; addresses in links are
// percent-encoded where they would break the cell or the link. The table's
// own markup stays as it is.
TEST(BrisqScan, ServerTextInCellsCannotBreakTheTable) {
  BrisqScanRig t;
  t.server.Get("/api/scans/s/results", Answer(200, R"J({"totalCount":1,"items":[{
    "componentName":"evil|comp\n<b>x</b>","componentIdentifier":"id|1",
    "violatingPolicies":[{"policyName":"P|1"},{"policyName":"Q\r\n<script>"}],
    "policyViolationVulnerabilities":[{"name":"CVE|1","vulnSeverity":"HIGH|","overallScore":5,
      "violatingPolicies":[{}],"_meta":{"href":"https://h.test/v?a=1|2 (x)<y>"}}],
    "shortTermUpgradeGuidance":{"versionName":"2.0|<i>"},
    "dependencyTrees":[["app","evil"]]}]})J"));
  t.server.Get("/api/components", [&t](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"totalCount":1,"items":[{"componentName":"id|1","version":")" +
                        t.Url("/api/components/c/versions/v") + R"("}]})",
                    "application/json");
  });
  // The raw string needs the delimiter J because the licence address ends in a parenthesis
  // followed by a quote, which would close a plain raw string early.
  t.server.Get(
      "/api/components/c/versions/v",
      Answer(
          200,
          R"J({"license":{"licenses":[{"name":"MIT|<X>","license":"https://h.test/l|(1)"}]}})J"));
  t.Start();
  t.WriteReport(Fill(R"([{"_meta":{"href":"%U/api/scans/s/results"}}])", t.server.base_url()));

  ASSERT_EQ(t.Run(), 0);

  // The same character is treated by where it lands: "|" becomes "\|" in text but "%7C" in an
  // address, and "<" becomes "&lt;" or "%3C". The "<br/>" between the two policies is the table's
  // own and stays. One policy without any fields is enough for the cross, and guidance without a
  // risk object counts 0 vulnerabilities.
  const std::vector<std::vector<std::string>> want = {
      {"P\\|1<br/>Q&#13;&#10;&lt;script&gt;", "evil\\|comp&#10;&lt;b&gt;x&lt;/b&gt;",
       "[MIT\\|&lt;X&gt;](https://h.test/l%7C%281%29)",
       "&#10060; &nbsp; [CVE\\|1](https://h.test/v?a=1%7C2%20%28x%29%3Cy%3E) HIGH\\| CVSS 5.0",
       "2.0\\|&lt;i&gt; (0 known vulnerabilities)", ""}};
  EXPECT_EQ(Rows(*t.LastIssue().CommentTable), want);
}

// The server's results in pages by offset, `total` of them said and `served`
// of them there; past `served` pages come back empty. A page holds the limit
// asked for, or `page_size` results when that is given. Result i is
// component "c<i>", a direct dependency that violates a policy only when it
// is the last of its thousand or of all: one table row per page.
httplib::Server::Handler ResultPages(int64_t total, int64_t served, int64_t page_size = 0) {
  return [total, served, page_size](const httplib::Request& req, httplib::Response& res) {
    // The client sends no offset with its first request, so a missing one means the start.
    int64_t offset = req.has_param("offset") ? std::stoll(req.get_param_value("offset")) : 0;
    // With `page_size` given the server ignores the limit, which lets one page carry far more
    // results than were asked for.
    int64_t limit = page_size > 0 ? page_size : std::stoll(req.get_param_value("limit"));
    std::string body = R"({"totalCount":)" + std::to_string(total) + R"(,"items":[)";
    // Stops at whichever comes first, the end of the page or of the results. With 1200 served,
    // offset 1000 yields c1000 to c1199 and offset 1200 yields an empty page.
    for (int64_t i = offset; i < served && i < offset + limit; ++i) {
      if (i > offset) body += ",";
      // With 2500 served the rows are c999, c1999 and c2499. Keeping them this few matters because
      // each row costs a component search.
      bool row = (i + 1) % 1000 == 0 || i + 1 == served;
      body += R"({"componentName":"c)" + std::to_string(i) + R"(","externalId":"org.example:c)" +
              std::to_string(i) + R"(:1.0.0","dependencyTrees":[["app","x"]])" +
              (row ? R"(,"violatingPolicies":[{"policyName":"P"}]})" : "}");
    }
    // A vendor media type: the test server would compress plain JSON, which
    // takes seconds for the largest pages.
    res.set_content(body + "]}", "application/vnd.quarmondsoftware.scan-5+json");
  };
}

// For 2500 results the received count goes 1000, 2000, 2500 and the reading stops without a
// further request. With 1200 served it goes 1000, 1200, and the empty third page ends it with the
// warning. A total of exactly 100000 is allowed, so in the last case the first 60000 pass and the
// error comes at 120000.
TEST(BrisqScan, ReadsEveryPageOfResultsUpToTheTotalCount) {
  struct Case {
    const char* name;
    int64_t total, served, page_size;
    std::vector<std::string> queries;  // of the results requests
    std::vector<std::string> rows;     // the Dependency cell of each row
    std::string error;                 // the error line, empty for success
    std::string warning;
  } cases[] = {
      {"one page", 1000, 1000, 0, {"limit=1000"}, {"c999"}, "", ""},
      {"three pages",
       2500,
       2500,
       0,
       {"limit=1000", "limit=1000&offset=1000", "limit=1000&offset=2000"},
       {"c999", "c1999", "c2499"},
       "",
       ""},
      {"results end before the total",
       2500,
       1200,
       0,
       {"limit=1000", "limit=1000&offset=1000", "limit=1000&offset=1200"},
       {"c999", "c1199"},
       "",
       "the server sent 1200 of the scan's 2500 results; the comment covers those"},
      {"total past the bound",
       100001,
       100001,
       0,
       {"limit=1000"},
       {},
       "get brisq scan server results error: the scan counts 100001 results, more than the "
       "100000 one comment is made from",
       ""},
      // The bound counts the results received too, not only the total.
      {"one page past the bound, all of them said",
       150000,
       150000,
       150000,
       {"limit=1000"},
       {},
       "get brisq scan server results error: the scan counts 150000 results, more than the "
       "100000 one comment is made from",
       ""},
      {"one page past the bound, a total of 0",
       0,
       150000,
       150000,
       {"limit=1000"},
       {},
       "get brisq scan server results error: the scan counts 150000 results, more than the "
       "100000 one comment is made from",
       ""},
      {"later pages past the bound, the total within it",
       100000,
       120000,
       60000,
       {"limit=1000", "limit=1000&offset=60000"},
       {},
       "get brisq scan server results error: the scan counts 120000 results, more than the "
       "100000 one comment is made from",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BrisqScanRig t;
    t.server.Get("/api/scans/s/results", ResultPages(c.total, c.served, c.page_size));
    // Finds no component, so no version is looked up; each row's search logs a warning, which is
    // filtered out further down.
    t.server.Get("/api/components", Answer(200, R"({"totalCount":0})"));
    t.Start();
    t.WriteReport(Fill(R"([{"_meta":{"href":"%U/api/scans/s/results"}}])", t.server.base_url()));

    EXPECT_EQ(t.Run(), c.error.empty() ? 0 : 1);

    std::vector<std::string> queries;
    // The token exchange and the component searches are recorded as well and say nothing about
    // paging.
    for (const testsupport::RecordedRequest& r : t.server.requests()) {
      if (r.path == "/api/scans/s/results") queries.push_back(r.query);
    }
    EXPECT_EQ(queries, c.queries);
    EXPECT_EQ(t.logs.Messages(logging::Level::kError),
              c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
    std::vector<std::string> warnings;
    for (const std::string& w : t.logs.Messages(logging::Level::kWarning)) {
      if (w.rfind("Search for component", 0) != 0) warnings.push_back(w);
    }
    EXPECT_EQ(warnings,
              c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
    if (!c.error.empty()) {
      EXPECT_EQ(t.IssueCount(), 1u);  // only the other adapter's issue
      // A failed run has no table: the last issue is then the linter's, and following its table
      // pointer would be invalid.
      continue;
    }
    ASSERT_EQ(t.IssueCount(), 2u);
    std::vector<std::string> rows;
    for (const std::vector<std::string>& row : Rows(*t.LastIssue().CommentTable)) {
      rows.push_back(row.at(1));
    }
    // The order matters too: it shows that later pages were added behind the earlier ones, and a
    // row from each page shows that none was lost.
    EXPECT_EQ(rows, c.rows);
  }
}

}  // namespace
}  // namespace adapter
