// The adapter after a Brisq scan, run as a program against the stand-in:
// the review comment built from the sample data, and what the saved
// document keeps, drops and adds.
#include <gtest/gtest.h>

#include "harness.h"
#include "json/decode.h"
#include "saved_document.h"

namespace e2e {
namespace {

using Brisq = StandinTest;

using Rows = std::vector<std::vector<std::string>>;

// The policy-violation table of the sample scan: every direct dependency with
// a violated policy that is neither "Not Required" nor resolved, in the
// server's order. Spring Web (resolved), minimist and node-fetch
// (transitive) and Axios (no policy) make no record.
Rows ExpectedRecords(const std::string& base) {
  const std::string kX = "&#10060; &nbsp; ";
  const std::string apache =
      "[Apache License 2.0](" + base + "/api/licenses/9f2b3353-5a9c-591f-8dfa-5cd1fa1f30d9)";
  const std::string mit =
      "[MIT License](" + base + "/api/licenses/5bf8b3b0-4da3-5721-8e2e-0f28f8fad30e)";
  auto cve = [&](const std::string& name) {
    return "[" + name + "](" + base + "/api/vulnerabilities/" + name + ")";
  };
  const std::string policy = "No High Severity Vulnerabilities";
  return {
      {policy, "Apache Log4j Core", apache,
       kX + cve("CVE-2021-44228") + " CRITICAL CVSS 10.0<br/>" + kX + cve("CVE-2021-45046") +
           " CRITICAL CVSS 9.0<br/>" + cve("CVE-2021-45105") + " MEDIUM CVSS 5.9",
       "2.17.1 (1 known vulnerabilities)", "2.23.1 (0 known vulnerabilities)"},
      {policy, "jackson-databind", apache,
       kX + cve("CVE-2020-8840") + " CRITICAL CVSS 9.8<br/>" + kX + cve("CVE-2020-36518") +
           " HIGH CVSS 7.5<br/>" + cve("CVE-2020-25649") + " HIGH CVSS 7.5",
       "2.9.10.8 (3 known vulnerabilities)", "2.17.0 (0 known vulnerabilities)"},
      {policy + "<br/>Banned Licenses", "Lodash", mit,
       kX + cve("CVE-2021-23337") + " HIGH CVSS 7.2<br/>" + kX + cve("CVE-2020-8203") +
           " HIGH CVSS 7.4<br/>" + cve("CVE-2020-28500") + " MEDIUM CVSS 5.3",
       "4.17.21 (0 known vulnerabilities)", "4.17.21 (0 known vulnerabilities)"},
      {policy, "Requests", apache, kX + cve("CVE-2023-32681") + " MEDIUM CVSS 6.1",
       "2.31.0 (1 known vulnerabilities)", "2.32.3 (0 known vulnerabilities)"},
      // The report names urllib3 without its version: the search's first
      // hit gives the licence.
      {policy, "urllib3", mit,
       kX + cve("CVE-2021-33503") + " HIGH CVSS 7.5<br/>" + cve("CVE-2023-45803") +
           " MEDIUM CVSS 4.2",
       "1.26.18 (3 known vulnerabilities)", ""},
      // PyYAML has two licences; only the first is shown.
      {policy, "PyYAML", mit, kX + cve("CVE-2020-14343") + " CRITICAL CVSS 9.8",
       "5.4 (0 known vulnerabilities)", "6.0.1 (0 known vulnerabilities)"},
      // No component on the server matches left-pad-py.
      {"Banned Licenses", "left-pad-py", "N/A", "", "0.0.4 (0 known vulnerabilities)", ""},
  };
}

TEST_F(Brisq, AddsTheReviewCommentAndKeepsTheRestOfTheDocument) {
  std::string dir = Copy("brisq");
  RunResult r = RunIn(dir, {"--debug"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  // The newer of the two run folders holds the report that is read.
  EXPECT_NE(r.out.find("reading report file \"marrick/runs/2024-05-02-09-41-07-512/scan/"
                       "webshop-1.4.0-brisq-scan.json\""),
            std::string::npos)
      << r.out;
  EXPECT_NE(
      r.out.find("WARNING: Could not find the exactly matched component name \"pypi:urllib3\", "
                 "using \"pypi:urllib3/1.26.4\""),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("WARNING: Search for component pypi:left-pad-py/0.0.3 returned no results"),
            std::string::npos)
      << r.out;

  std::string text = ReadFile(dir + "/state.json");
  SavedDocument doc;
  ASSERT_FALSE(json::Decode(text, &doc)) << text;
  const auto& issues = json::Elems(doc.Data.Commenter.Issues);
  ASSERT_EQ(issues.size(), 2u) << text;

  const Comment& before = issues[0];
  EXPECT_EQ(before.UID, "LicenceAuditNotice");
  EXPECT_EQ(before.File, "package.json");
  EXPECT_EQ(before.LineNumber, 12);
  EXPECT_EQ(before.From, "Licence Audit");
  EXPECT_EQ(before.CommentType, "string");
  EXPECT_EQ(before.Text, "The package `left-pad-py` has no declared licence.");
  EXPECT_EQ(before.CommentTable, nullptr);

  const Comment& added = issues[1];
  EXPECT_EQ(added.UID, "QuarmondSCAResults");
  EXPECT_EQ(added.From, "Quarmond SCA");
  EXPECT_EQ(added.CommentType, "table");
  ASSERT_NE(added.CommentTable, nullptr);
  EXPECT_EQ(added.CommentTable->Description,
            "<!-- Comment managed by quarmond-sca-results, do not modify!--> \n"
            "### &#10060; Found dependencies violating policy!\r\n");
  EXPECT_EQ(json::Elems(added.CommentTable->Heads),
            (std::vector<std::string>{"Policies Violated", "Dependency", "License(s)",
                                      "Vulnerabilities", "Short Term Recommended Upgrade",
                                      "Long Term Recommended Upgrade"}));
  Rows got;
  for (const Row& row : json::Elems(added.CommentTable->Records))
    got.push_back(json::Elems(row.Columns));
  EXPECT_EQ(got, ExpectedRecords(standin_->base_url()));

  // The new issue carries no file, line or text comment at all.
  std::string commenter = Member(Member(text, "data"), "commenter");
  EXPECT_EQ(Keys(Elements(Member(commenter, "issues"))[1]),
            (std::vector<std::string>{"commentTable", "commentType", "from", "uid"}));

  ASSERT_TRUE(doc.Data.Commenter.Test);
  const auto& test = *doc.Data.Commenter.Test;
  ASSERT_EQ(test.size(), 2u) << text;
  EXPECT_TRUE(test.at("licenceaudit").ResultFetcher.Successful);
  EXPECT_TRUE(test.at("quarmond").ResultFetcher.Successful);

  // Keys the adapter does not declare are gone: the Ombrin options and the
  // other adapter's settings inside "data".
  EXPECT_EQ(Keys(text), (std::vector<std::string>{"adapters", "data", "stages"}));
  EXPECT_EQ(Keys(Member(text, "data")),
            (std::vector<std::string>{"commenter", "marrick", "quarmondsca"}));
  // The queues are kept, each adapter entry compacted onto one line.
  EXPECT_NE(
      text.find(
          "  \"adapters\": [\n"
          "    {\"name\":\"marrick\",\"type\":\"ConfiguredExecutable\",\"stage\":\"scan\"},\n"
          "    "
          "{\"name\":\"quarmond-sca-results\",\"type\":\"ConfiguredExecutable\",\"stage\":"
          "\"results\"},\n"
          "    "
          "{\"name\":\"git-commenter\",\"type\":\"ConfiguredExecutable\",\"stage\":\"report\"}\n"
          "  ],\n"
          "  \"stages\": [\n"
          "    \"results\",\n"
          "    \"report\"\n"
          "  ]\n"
          "}\n"),
      std::string::npos)
      << text;
  // Markup characters are escaped in the saved text.
  EXPECT_NE(text.find("\"\\u003c!-- Comment managed by quarmond-sca-results"), std::string::npos);
  EXPECT_EQ(text.find("<br/>"), std::string::npos);
}

}  // namespace
}  // namespace e2e
