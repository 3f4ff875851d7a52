// `make demo` runs scripts/demo.sh: both adapter runs succeed, a person sees
// the comment table and the fix-PR issues, and nothing is left behind unless
// DEMO_KEEP=1 asks to keep the work folder.
#include <filesystem>

#include <gtest/gtest.h>

#include "harness.h"

namespace e2e {
namespace {

TEST(Demo, RunsBothWaysOfWorkingAndCleansUp) {
  testsupport::TempDir tmp;
  std::map<std::string, std::string> env = AdapterEnv("");
  env["TMPDIR"] = tmp.path();
  env["COLUMNS"] = "200";
  RunResult r = e2e::Run({"/bin/bash", SourceDir() + "/scripts/demo.sh", BinaryDir()}, env,
                         std::chrono::seconds(100));
  ASSERT_EQ(r.status, 0) << Describe(r);

  const char* shown[] = {
      // The adapter's own log lines under each run's heading.
      "=== Adapter run after a Brisq scan (pull-request comment) ===\n",
      "WARNING: Search for component pypi:left-pad-py/0.0.3 returned no results\n",
      "=== Adapter run after a Sagewise scan (fix-PR issues) ===\n",
      "INFO: Vulnerabilities retrieved successfully\n",
      // The review comment, its markup cleaned.
      "  ✗ Found dependencies violating policy!\n",
      ("│ No High Severity Vulnerabilities │ Apache Log4j Core │ Apache License 2.0 │ ✗ "
       "CVE-2021-44228 CRITICAL CVSS 10.0"),
      // The fix-PR issues with their highest severity.
      ("Fix-PR issues of project e09c7f64-1168-575b-9232-844b8d6fff84, version "
       "f010ddb2-0296-535c-9c9f-b0b5a343bf71: 10\n"),
      "│ jackson-databind  │ 2.9.10.1 │ CRITICAL │ 2               │ 2.9.10.8   │ 2.17.0    │",
      "│ node-fetch        │ 2.6.0    │ HIGH     │ 1               │ 2.6.7      │ 3.3.2     │",
      // The server was stopped (it prints its counts as it ends).
      "stand-in server stopped: {\"requests\":29,\"connections\":2}\n",
  };
  for (const char* s : shown) EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
  EXPECT_EQ(r.out.find("<br/>"), std::string::npos);
  EXPECT_EQ(r.out.find("exit status 1"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "the demo left files behind";
}

TEST(Demo, KeepsItsWorkFolderWhenAskedAndSaysWhere) {
  testsupport::TempDir tmp;
  std::map<std::string, std::string> env = AdapterEnv("");
  env["TMPDIR"] = tmp.path();
  env["DEMO_KEEP"] = "1";
  RunResult r = e2e::Run({"/bin/bash", SourceDir() + "/scripts/demo.sh", BinaryDir()}, env,
                         std::chrono::seconds(100));
  ASSERT_EQ(r.status, 0) << Describe(r);
  const std::string said = "demo: the work folder is kept (DEMO_KEEP=1): ";
  size_t at = r.out.find(said);
  ASSERT_NE(at, std::string::npos) << r.out;
  std::string folder = r.out.substr(at + said.size());
  folder = folder.substr(0, folder.find('\n'));
  EXPECT_EQ(std::filesystem::path(folder).parent_path(), std::filesystem::path(tmp.path()));
  // What the two runs wrote is there to look at.
  EXPECT_NE(ReadFile(folder + "/brisq/state.json").find("\"uid\": \"QuarmondSCAResults\""),
            std::string::npos);
  EXPECT_NE(ReadFile(folder + "/sagewise/state.json").find("\"originId\""), std::string::npos);
}

}  // namespace
}  // namespace e2e
