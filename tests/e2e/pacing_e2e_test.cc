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

struct Site {
  std::unique_ptr<Standin> standin;
  std::unique_ptr<NginxFront> front;
};

// A plain-HTTP stand-in whose links name the front, and the rate-limiting
// front on a free port (tried again on another when the port is lost).
std::string StartSite(const std::string& dir, const std::string& data, Site* site) {
  std::string problem;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string d = dir + "/site-" + std::to_string(attempt);
    fs::create_directories(d);
    int port = FreeLoopbackPort();
    StandinOptions so;
    so.data = data;
    so.tls = false;
    so.public_url = "https://127.0.0.1:" + std::to_string(port);
    site->front.reset();
    site->standin = std::make_unique<Standin>(d, so);
    if (!site->standin->problem().empty()) return site->standin->problem();
    site->front = std::make_unique<NginxFront>(d, port, site->standin->port(), kLimit);
    problem = site->front->problem();
    if (problem.empty()) return "";
  }
  return problem;
}

// The generated fix-PR folder copied to `to` for the server at `base`.
void CopySagewise(const std::string& data, const std::string& to, const std::string& base) {
  fs::path from = fs::path(data) / "sagewise";
  fs::copy(from, to, fs::copy_options::recursive);
  for (const auto& entry : fs::recursive_directory_iterator(to)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
    WriteFile(entry.path(),
              ReplaceAll(ReplaceAll(ReadFile(entry.path()), "{{BASE}}", base), from.string(), to));
  }
}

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
  ASSERT_EQ(StartSite(tmp.path(), data + "/data", &site), "");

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
      CopySagewise(data, works.back(), site.front->base_url());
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
