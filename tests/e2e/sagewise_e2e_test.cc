// The adapter after a Sagewise scan, run as a program against the stand-in:
// the project and version found, the severity filter normalised, and the
// fix-PR issues grouped, ordered and given their upgrade versions.
#include <algorithm>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "harness.h"
#include "json/decode.h"
#include "saved_document.h"

namespace e2e {
namespace {

using Sagewise = StandinTest;

struct Expected {
  // Issues of one tier share severity and number of vulnerabilities, so
  // their order among each other is open; tiers come in this order.
  int tier;
  std::string component, version, manager, origin_id;
  std::string origin_path;  // below the base URL; empty: no origin address
  std::vector<std::pair<std::string, std::string>> vulns;  // name, severity
  std::string short_term, long_term;
};

// The NEW vulnerabilities of the sample version that are CRITICAL or HIGH
// (as sent: all upper case), grouped by origin id.
std::vector<Expected> ExpectedIssues() {
  const std::string c = "/api/components/";
  return {
      {0,
       "Apache Log4j Core",
       "2.14.1",
       "maven",
       "org.apache.logging.log4j:log4j-core:2.14.1",
       c + "3593b654-6db6-51c2-9108-666f37b7cf2e/versions/a20245f9-938b-55c9-9a87-4d3cb3c2af52/"
           "origins/"
           "0ac04f9c-1af6-55e7-bbf1-dbf2a3ddb798",
       {{"CVE-2021-44228", "CRITICAL"}, {"CVE-2021-45046", "CRITICAL"}},
       "2.17.1",
       "2.23.1"},
      {0,
       "jackson-databind",
       "2.9.10.1",
       "maven",
       "com.fasterxml.jackson.core:jackson-databind:2.9.10.1",
       c + "cf8a1ffa-0341-50ec-b0a0-7a09782e7f42/versions/892a2cf6-6e5e-5fd6-af3c-79ab348e18cf/"
           "origins/"
           "7ee1273e-8eee-5193-adad-b86f2e202790",
       {{"CVE-2020-8840", "CRITICAL"}, {"CVE-2020-36518", "HIGH"}},
       "2.9.10.8",
       "2.17.0"},
      {1,
       "Spring Web",
       "5.3.18",
       "maven",
       "org.springframework:spring-web:5.3.18",
       c + "4fb90a91-68b7-531a-89c7-8fd51f1f0059/versions/b418490f-52ca-50c9-b7f8-c5f044d07a5e/"
           "origins/"
           "5fe4c439-cdb9-53d4-b460-ca2c3944a6e1",
       {{"CVE-2016-1000027", "CRITICAL"}},
       "5.3.34",
       ""},
      {1,
       "minimist",
       "1.2.5",
       "npmjs",
       "minimist/1.2.5",
       c + "89c10296-27e8-567f-bc83-ee252adc4369/versions/34ebafc8-674d-503f-8ef6-3b7d9c855f01/"
           "origins/"
           "2f7e8dd1-a1cd-58ff-8239-9195c9014476",
       {{"CVE-2021-44906", "CRITICAL"}},
       "1.2.6",
       ""},
      {1,
       "PyYAML",
       "5.3.1",
       "pypi",
       "PyYAML/5.3.1",
       c + "f7ea58ab-a336-5e07-a971-084f6c8a2d1b/versions/5911c81f-5875-5c92-93bd-a21fd7519224/"
           "origins/"
           "d16b6692-91a1-59ae-8aea-fe60a4b8fec7",
       {{"CVE-2020-14343", "CRITICAL"}},
       "5.4",
       "6.0.1"},
      {2,
       "Lodash",
       "4.17.15",
       "npmjs",
       "lodash/4.17.15",
       c + "f7c68d95-d85c-5cf8-9240-8c1d7385d0ce/versions/5afaed06-7603-5050-b6f2-4758c308eaca/"
           "origins/"
           "ae3ba62e-08e7-58ce-960e-559093cfcddb",
       {{"CVE-2020-8203", "HIGH"}, {"CVE-2021-23337", "HIGH"}},
       "4.17.21",
       "4.17.21"},
      {3,
       "SnakeYAML",
       "1.30",
       "maven",
       "org.yaml:snakeyaml:1.30",
       c + "3743661c-650f-59d4-9623-ad536dbf903d/versions/7b978c3f-1eca-50c4-a6f2-98837bae731a/"
           "origins/"
           "08ca4d0f-366c-59de-a2e6-d800a70021f4",
       {{"CVE-2022-1471", "HIGH"}},
       "1.33",
       "2.2"},
      {3,
       "Axios",
       "0.21.1",
       "npmjs",
       "axios/0.21.1",
       c + "04403c79-f9fd-59ed-abf8-444baa0c07f0/versions/42fb004e-9daf-56fa-9844-ccfce9ae4643/"
           "origins/"
           "f2fa63bf-92cc-56e0-b319-6757888fbc14",
       {{"CVE-2021-3749", "HIGH"}},
       "0.21.2",
       "1.7.2"},
      {3,
       "urllib3",
       "1.26.4",
       "pypi",
       "urllib3/1.26.4",
       c + "46145a60-63f9-5dd0-be28-184c62b2b55a/versions/f4b4de5c-6016-5c20-a1dc-07009bcbe395/"
           "origins/"
           "f146cf7c-cf6f-5c43-a5a3-132f040a4e5f",
       {{"CVE-2021-33503", "HIGH"}},
       "1.26.18",
       ""},
      // No "vulnerabilities" link: no origin address, generic guidance.
      {3,
       "node-fetch",
       "2.6.0",
       "npmjs",
       "node-fetch/2.6.0",
       "",
       {{"CVE-2022-0235", "HIGH"}},
       "2.6.7",
       "3.3.2"},
  };
}

int Rank(const std::string& severity) {
  return severity == "CRITICAL" ? 2 : severity == "HIGH" ? 1 : 0;
}

TEST_F(Sagewise, CollectsTheOrderedFixPRIssuesOfTheScannedVersion) {
  std::string dir = Copy("sagewise");
  RunResult r = RunIn(dir);
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_NE(r.out.find("INFO: Using configured severities to filter issues: CRITICAL, HIGH"),
            std::string::npos)
      << r.out;
  EXPECT_NE(
      r.out.find(
          "WARNING: Origin ID not found for \"node-fetch/2.6.0\". Generic upgrade guidance will "
          "be used."),
      std::string::npos)
      << r.out;

  std::string text = ReadFile(dir + "/state.json");
  SavedDocument doc;
  ASSERT_FALSE(json::Decode(text, &doc)) << text;
  const Server& sca = doc.Data.QuarmondSCA;
  EXPECT_EQ(sca.Project.ID, "e09c7f64-1168-575b-9232-844b8d6fff84");
  EXPECT_EQ(sca.Project.Version.ID, "f010ddb2-0296-535c-9c9f-b0b5a343bf71");
  EXPECT_EQ(json::Elems(sca.FixPR.Filter.Severities),
            (std::vector<std::string>{"CRITICAL", "HIGH"}));

  std::vector<Expected> want = ExpectedIssues();
  std::map<std::string, const Expected*> by_component;
  for (const Expected& e : want) by_component[e.component] = &e;
  const auto& got = json::Elems(sca.Issues);
  std::vector<std::string> issue_texts =
      Elements(Member(Member(Member(text, "data"), "quarmondsca"), "issues"));
  ASSERT_EQ(got.size(), want.size()) << text;
  ASSERT_EQ(issue_texts.size(), want.size());

  for (size_t i = 0; i < got.size(); ++i) {
    const FixIssue& issue = got[i];
    SCOPED_TRACE(issue.Component);
    auto it = by_component.find(issue.Component);
    ASSERT_NE(it, by_component.end());
    const Expected& e = *it->second;
    EXPECT_EQ(e.tier, want[i].tier) << "issue " << i << " is out of order";
    EXPECT_EQ(issue.Version, e.version);
    EXPECT_EQ(issue.Manager, e.manager);
    EXPECT_EQ(issue.OriginID, e.origin_id);
    EXPECT_EQ(issue.OriginUrl, e.origin_path.empty() ? "" : standin_->base_url() + e.origin_path);
    EXPECT_EQ(issue.ShortTerm, e.short_term);
    EXPECT_EQ(issue.LongTerm, e.long_term);

    // Highest severity first; equal ones in any order.
    std::vector<std::pair<std::string, std::string>> vulns;
    for (const Vuln& v : json::Elems(issue.Vulnerabilities)) {
      if (!vulns.empty()) {
        EXPECT_GE(Rank(vulns.back().second), Rank(v.Severity));
      }
      vulns.emplace_back(v.Name, v.Severity);
    }
    auto want_vulns = e.vulns;
    std::sort(vulns.begin(), vulns.end());
    std::sort(want_vulns.begin(), want_vulns.end());
    EXPECT_EQ(vulns, want_vulns);

    // Empty values are left out, and the grouping severity never written.
    std::set<std::string> keys{"component", "manager", "originId",
                               "shortTerm", "version", "vulnerabilities"};
    if (!e.long_term.empty()) keys.insert("LongTerm");
    if (!e.origin_path.empty()) keys.insert("componentVersionOriginUrl");
    std::vector<std::string> got_keys = Keys(issue_texts[i]);
    EXPECT_EQ(std::set<std::string>(got_keys.begin(), got_keys.end()), keys);
  }
  // Descriptions come through as the server sent them.
  for (const FixIssue& issue : got) {
    for (const Vuln& v : json::Elems(issue.Vulnerabilities)) {
      if (v.Name == "CVE-2021-44228") {
        EXPECT_EQ(
            v.Description,
            "JNDI features in configuration, log messages and parameters do not protect against "
            "attacker-controlled LDAP endpoints.");
      }
    }
  }

  // The review-comment side is left as it was read.
  ASSERT_EQ(json::Elems(doc.Data.Commenter.Issues).size(), 1u);
  ASSERT_TRUE(doc.Data.Commenter.Test);
  EXPECT_EQ(doc.Data.Commenter.Test->size(), 1u);
  EXPECT_EQ(doc.Data.Commenter.Test->count("quarmond"), 0u);
  EXPECT_EQ(json::Elems(doc.Stages), (std::vector<std::string>{"results", "report"}));
  EXPECT_EQ(json::Elems(doc.Adapters).size(), 3u);
}

// A document that is valid JSON however large its numbers and whatever its
// escapes is read: numbers beyond 64 bits or a double in the envelope, in
// an "adapters" entry and in another adapter's keys, a lone surrogate
// escape in a text. The entry comes back byte for byte, the text with
// U+FFFD in the escape's place.
TEST_F(Sagewise, DocumentWithHugeNumbersAndLoneSurrogatesIsReadAndKept) {
  std::string dir = Copy("sagewise");
  std::string text = ReadFile(dir + "/state.json");
  text = ReplaceAll(text, R"("licenceaudit": {)",
                    R"("licenceaudit": {"threshold": 1e400, "seed": -99999999999999999999,)");
  text = ReplaceAll(
      text, R"("stage": "scan")",
      R"("stage": "scan", "limits": [123456789012345678901234567890, -1E+400, 0.5e-99999])");
  text = ReplaceAll(text, "has no declared licence.", "has no declared licence \\ud800.");
  text = ReplaceAll(text, R"("stages": [)", R"("generation": 18446744073709551616, "stages": [)");
  WriteFile(dir + "/state.json", text);

  RunResult r = RunIn(dir);
  ASSERT_EQ(r.status, 0) << Describe(r);

  std::string saved = ReadFile(dir + "/state.json");
  std::vector<std::string> adapters = Elements(Member(saved, "adapters"));
  ASSERT_EQ(adapters.size(), 3u) << saved;
  EXPECT_EQ(adapters[0], R"({"name":"marrick","type":"ConfiguredExecutable","stage":"scan",)"
                         R"("limits":[123456789012345678901234567890,-1E+400,0.5e-99999]})");
  SavedDocument doc;
  ASSERT_FALSE(json::Decode(saved, &doc)) << saved;
  ASSERT_EQ(json::Elems(doc.Data.Commenter.Issues).size(), 1u);
  EXPECT_EQ(doc.Data.Commenter.Issues->at(0).Text,
            "The package `left-pad-py` has no declared licence \xef\xbf\xbd.");
  EXPECT_EQ(json::Elems(doc.Data.QuarmondSCA.Issues).size(), ExpectedIssues().size());
}

}  // namespace
}  // namespace e2e
