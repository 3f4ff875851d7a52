// Several fix-PR runs started together against one stand-in behind nginx
// with a request rate limit far below what the runs would send: with
// retries on, each run paces itself once refused, and every run, one
// request at a time or with 16 in flight, ends well and saves the same
// issues.
//
// Without nginx the test is skipped, unless the environment variable CI is
// set: there nginx is installed by scripts/install-deps, and missing it is a
// failure.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"
#include "nginx_front.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

constexpr int kRuns = 3;
constexpr RateLimit kLimit{300, 20};  // requests a second, burst
constexpr auto kRunLimit = std::chrono::seconds(120);

TEST(PacingE2E, RunsStartedTogetherBehindARateLimitAllEndWellWithEqualIssues) {
  if (!fs::exists(kNginxBinary)) {
    if (std::getenv("CI") != nullptr)
      FAIL() << kNginxBinary << " is missing; CI installs nginx-light through scripts/install-deps";
    GTEST_SKIP() << "nginx is not installed (" << kNginxBinary << ")";
  }
  testsupport::TempDir tmp;
  const std::string data = tmp.Join("data");
  RunResult made =
      e2e::Run({StandinBinary(), "--generate", data, "--entries", "1000", "--components", "100",
                "--seed", "5", "--brisq-items", "10", "--direct", "5"});
  ASSERT_EQ(made.status, 0) << Describe(made);
  Site site;
  SiteOptions options;
  options.limit = kLimit;
  ASSERT_EQ(StartSite(tmp.path(), data + "/data", &site, options), "");

  std::string first_document;
  for (const char* parallel : {"1", "16"}) {
    SCOPED_TRACE(std::string("in flight: ") + parallel);
    std::map<std::string, std::string> env = AdapterEnv(site.front->ca_file());
    env["QUARMOND_SCA_RETRIES"] = "3";
    env["QUARMOND_SCA_PARALLEL_REQUESTS"] = parallel;
    const size_t before = site.front->AccessLog().size();
    std::vector<std::string> works;
    std::vector<std::unique_ptr<Background>> runs;
    for (int k = 0; k < kRuns; ++k) {
      works.push_back(tmp.Join("run-" + std::string(parallel) + "-" + std::to_string(k)));
      CopyGenerated(data, "sagewise", works.back(), site.front->base_url());
    }
    for (const std::string& work : works) {
      runs.push_back(std::make_unique<Background>(
          std::vector<std::string>{AdapterBinary(), work + "/state.json"}, env, work + "/out.txt",
          work + "/err.txt"));
    }
    const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
    for (auto& run : runs) {
      while (run->running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (int k = 0; k < kRuns; ++k) {
      const std::string& work = works[k];
      EXPECT_EQ(runs[k]->Stop(), 0) << ReadFile(work + "/out.txt") << ReadFile(work + "/err.txt");
      std::string document = ReplaceAll(ReadFile(work + "/state.json"), work, "WORK");
      if (first_document.empty()) first_document = document;
      EXPECT_TRUE(document == first_document) << "run " << k << " saved other issues";
    }
    // The limit did refuse requests: the runs had to pace themselves.
    int refused = 0;
    for (const AccessLine& a : site.front->AccessLog(before)) refused += a.status == "503";
    EXPECT_GT(refused, 0);
  }
  EXPECT_NE(first_document.find("\"originId\""), std::string::npos);
}

}  // namespace
}  // namespace e2e
