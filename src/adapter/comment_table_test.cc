#include "adapter/comment_table.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apiclient/client.h"
#include "json/decode.h"
#include "testing/log_capture.h"
#include "testing/loopback_server.h"

namespace adapter {
namespace {

// A client whose every request fails, so each licence cell ends as "N/A".
class FailingClient : public apiclient::APIClientImpl {
 public:
  util::Error DoReq(const apiclient::RequestMeta& /*req*/, const apiclient::Target& /*result*/,
                    const apiclient::Target& /*failure*/,
                    apiclient::ResponsePtr* /*response*/) override {
    return util::Error::New("offline");
  }
};

TEST(FormatBrisqScanComment, HugeRiskCountsStopAtTheEndOfTheRange) {
  BrisqScanServerResult item;
  ASSERT_FALSE(json::Decode(
      R"({"componentName":"a","violatingPolicies":[{"policyName":"p"}],"dependencyTrees":[["P","a"]],
          "shortTermUpgradeGuidance":{"versionName":"1.1","vulnerabilityRisk":
            {"critical":9223372036854775807,"high":1,"medium":0,"low":0}},
          "longTermUpgradeGuidance":{"versionName":"2.0","vulnerabilityRisk":
            {"critical":4611686018427387904,"high":4611686018427387904,"low":7}}})",
      &item));
  testsupport::LogCapture logs;
  FailingClient client;
  CommentTable table = formatBrisqScanComment(client, "t", {item});
  ASSERT_EQ(json::Elems(table.Records).size(), 1u);
  const std::vector<std::string>& cells = json::Elems(json::Elems(table.Records)[0].Columns);
  ASSERT_EQ(cells.size(), 6u);
  EXPECT_EQ(cells[4], "1.1 (9223372036854775807 known vulnerabilities)");
  EXPECT_EQ(cells[5], "2.0 (9223372036854775807 known vulnerabilities)");
}

// A loopback server with the routes a test registers, and a client for it.
struct LookupServer {
  testsupport::LoopbackServer server;
  std::shared_ptr<apiclient::APIClientImpl> client;

  void Start() {
    ASSERT_FALSE(server.Start());
    ASSERT_FALSE(apiclient::New("Quarmond SCA API", server.base_url(), {}, &client));
  }
  std::string VersionHref() const { return server.base_url() + "/api/components/c1/versions/v1"; }
};

httplib::Server::Handler Answer(int status, std::string body) {
  return [status, body](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "application/json");
  };
}

TEST(GetLicenseForComponent, FailuresAndFallbacksEndInOneLogLine) {
  const std::string kId = "maven:org.x:y:1.0";
  const std::string kTwoLicences =
      R"({"versionName":"1.0","license":{"type":"CONJUNCTIVE","licenses":[)"
      R"({"name":"Apache License 2.0","license":"https://sca.test/api/licenses/apache-2"},)"
      R"({"name":"MIT License","license":"https://sca.test/api/licenses/mit"}]}})";
  struct Case {
    const char* name;
    std::string id;
    int search_status;
    std::string search;  // "%V" stands for the component version's address
    int version_status;
    std::string version;
    ComponentLicense want;
    std::vector<std::string> lines;  // "%V" as above, "%B" the server's address
    size_t requests;
  } cases[] = {
      {"search fails",
       kId,
       500,
       R"({"errorMessage":"index offline"})",
       200,
       kTwoLicences,
       {"N/A", ""},
       {"error: query component maven:org.x:y:1.0 error: index offline: Get vulnerable BOM upgrade "
        "guidance: received unexpected response status code '500 Internal Server Error' from "
        "Quarmond SCA API"},
       1},
      {"nothing found",
       kId,
       200,
       R"({"totalCount":0,"items":[]})",
       200,
       kTwoLicences,
       {"N/A", ""},
       {"warning: Search for component maven:org.x:y:1.0 returned no results"},
       1},
      {"per-cent sign in the identifier",
       "npm:%d%s-lib:1.0",
       200,
       R"({"totalCount":0})",
       200,
       kTwoLicences,
       {"N/A", ""},
       {"warning: Search for component npm:%d%s-lib:1.0 returned no results"},
       1},
      {"total without items",
       kId,
       200,
       R"({"totalCount":3,"items":[]})",
       200,
       kTwoLicences,
       {"N/A", ""},
       {"warning: Search for component maven:org.x:y:1.0 returned a total count of 3 but no items"},
       1},
      {"inexact name takes the first item",
       kId,
       200,
       R"({"totalCount":2,"items":[{"componentName":"y","version":"%V"},)"
       R"({"componentName":"org.x:y","version":"https://sca.test/other"}]})",
       200,
       kTwoLicences,
       {"Apache License 2.0", "https://sca.test/api/licenses/apache-2"},
       {R"(warning: Could not find the exactly matched component name "maven:org.x:y:1.0", using "y")"},
       2},
      {"version request fails",
       kId,
       200,
       R"({"totalCount":1,"items":[{"componentName":"maven:org.x:y:1.0","version":"%V"}]})",
       404,
       R"({"errorMessage":"no such version"})",
       {"N/A", ""},
       {"error: get component maven:org.x:y:1.0 version by url %V error: no such version: Get "
        "component version detail: received unexpected response status code '404 Not Found' from "
        "Quarmond SCA API"},
       2},
      // A link the server sends never shows its user info in a line.
      {"version link with user info to another server",
       kId,
       200,
       R"({"totalCount":1,"items":[{"componentName":"maven:org.x:y:1.0",)"
       R"("version":"http://bob:PASSWORD@elsewhere.test/api/cv/1"}]})",
       200,
       kTwoLicences,
       {"N/A", ""},
       {"error: get component maven:org.x:y:1.0 version by url "
        "http://xxxxx@elsewhere.test/api/cv/1 error: Get component version detail: refusing to "
        "send credentials to http://elsewhere.test, which is not the configured server %B"},
       1},
      {"version link with user info that does not parse",
       kId,
       200,
       R"({"totalCount":1,"items":[{"componentName":"maven:org.x:y:1.0",)"
       R"("version":"http://bob:PASSWORD@elsewhere.test/api/%zz"}]})",
       200,
       kTwoLicences,
       {"N/A", ""},
       {"error: get component maven:org.x:y:1.0 version by url "
        "http://xxxxx@elsewhere.test/api/%zz error: Get component version detail: provided URL "
        "path http://xxxxx@elsewhere.test/api/%zz is not valid: parse "
        "\"http://xxxxx@elsewhere.test/api/%zz\": invalid URL escape \"%zz\""},
       1},
      {"no licences",
       kId,
       200,
       R"({"totalCount":1,"items":[{"componentName":"maven:org.x:y:1.0","version":"%V"}]})",
       200,
       R"({"license":{"licenses":[]}})",
       {"N/A", ""},
       {"error: get component maven:org.x:y:1.0 licenses returned no results"},
       2},
      {"exact match after others, first of two licences",
       kId,
       200,
       R"({"totalCount":2,"items":[{"componentName":"other","version":"https://sca.test/wrong"},)"
       R"({"componentName":"maven:org.x:y:1.0","version":"%V"}]})",
       200,
       kTwoLicences,
       {"Apache License 2.0", "https://sca.test/api/licenses/apache-2"},
       {},
       2},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    LookupServer s;
    // The address is known once the server has a port, so the handlers fill it in.
    auto fill = [&s](std::string text) {
      for (size_t at; (at = text.find("%V")) != std::string::npos;)
        text.replace(at, 2, s.VersionHref());
      for (size_t at; (at = text.find("%B")) != std::string::npos;)
        text.replace(at, 2, s.server.base_url());
      return text;
    };
    s.server.Get("/api/components", [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.search_status;
      res.set_content(fill(c.search), "application/json");
    });
    s.server.Get("/api/components/c1/versions/v1", Answer(c.version_status, c.version));
    s.Start();
    testsupport::LogCapture logs;
    ComponentLicense got = getLicenseForComponent(*s.client, "bearer-1", c.id);
    EXPECT_EQ(got.name, c.want.name);
    EXPECT_EQ(got.href, c.want.href);
    std::vector<std::string> want_lines;
    for (const std::string& line : c.lines) want_lines.push_back(fill(line));
    EXPECT_EQ(logs.Lines(), want_lines);
    EXPECT_EQ(s.server.request_count(), c.requests);
  }
}

TEST(QueryComponent, IdentifierTravelsEscapedTwice) {
  LookupServer s;
  std::string seen_q;
  s.server.Get("/api/components", [&](const httplib::Request& req, httplib::Response& res) {
    seen_q = req.get_param_value("q");
    res.set_content(R"({"totalCount":1,"items":[{"componentName":"a b","version":"v"}]})",
                    "application/json");
  });
  s.Start();

  QuarmondComponentQueryResult found;
  ASSERT_FALSE(queryComponent(*s.client, "bearer-1", "maven:org.x:y:1.0", &found));
  testsupport::RecordedRequest req = s.server.last_request();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.path, "/api/components");
  EXPECT_EQ(req.query, "limit=1000&q=maven%253Aorg.x%253Ay%253A1.0");
  EXPECT_EQ(seen_q, "maven%3Aorg.x%3Ay%3A1.0");  // what the server sees after decoding once
  EXPECT_EQ(req.HeaderValue("Authorization"), "Bearer bearer-1");
  EXPECT_EQ(req.HeaderValues("Accept"),
            std::vector<std::string>{"application/vnd.quarmondsoftware.component-detail-5+json"});
  EXPECT_EQ(found.TotalCount, 1);
  ASSERT_EQ(json::Elems(found.Items).size(), 1u);

  // Space becomes "+" before the second escaping; unreserved marks stay.
  ASSERT_FALSE(queryComponent(*s.client, "bearer-1", "a b/c-d_e.f~g", &found));
  EXPECT_EQ(s.server.last_request().query, "limit=1000&q=a%2Bb%252Fc-d_e.f~g");
}

}  // namespace
}  // namespace adapter
