// The adapter against a server whose faults are a function of the request
// alone (the stand-in's --faults: 429, 503 asking for a second, 502, 500,
// 404, or half an answer and a closed connection, each drawn per request
// from a seed): sent one at a time, and with 4 and 16 in flight, with
// retries off and three retries, straight to the stand-in over HTTP/1.1
// and through nginx over HTTP/2. Whatever the faults, every run of one seed
// must end with the same status, save the same document and print the same
// lines (times and the drawn retry waits aside) as the sequential run.
//
// Without nginx the front's cases are skipped, unless the environment
// variable CI is set (see front_e2e_test.cc).
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "harness.h"
#include "nginx_front.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Faults per thousand requests: a run of a few hundred requests meets a
// few, so some seeds end well and most end at a fault, each at its own.
constexpr int kFaultPermille = 6;

const std::string& FaultData() {
  static testsupport::TempDir dir;  // removed when the test program ends
  static std::string made = [] {
    RunResult r =
        Run({StandinBinary(), "--generate", dir.path(), "--entries", "1500", "--components", "150",
             "--seed", "5", "--brisq-items", "120", "--direct", "60"});
    EXPECT_EQ(r.status, 0) << Describe(r);
    return dir.path();
  }();
  return made;
}

// The log without what may differ between runs that did the same: the
// time of each line and the drawn wait of each retry.
std::string Comparable(const std::string& out) {
  static const std::regex wait(R"(Retrying request in [0-9.]+(ms|s|m))");
  return std::regex_replace(WithoutTimes(out), wait, "Retrying request in W");
}

struct Case {
  const char* way;  // the sample folder: brisq or sagewise
  bool front;       // through nginx
  int seed;
};

std::string Name(const ::testing::TestParamInfo<Case>& info) {
  return std::string(info.param.way) + (info.param.front ? "ThroughNginx" : "Direct") + "Seed" +
         std::to_string(info.param.seed);
}

class Differential : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const std::string faults =
        std::to_string(GetParam().seed) + ":" + std::to_string(kFaultPermille);
    if (!GetParam().front) {
      StandinOptions options;
      options.data = FaultData() + "/data";
      options.faults = faults;
      standin_ = std::make_unique<Standin>(tmp_.path(), options);
      ASSERT_EQ(standin_->problem(), "");
      base_ = standin_->base_url();
      ca_ = standin_->ca_file();
      return;
    }
    if (!fs::exists(kNginxBinary)) {
      if (std::getenv("CI") != nullptr) FAIL() << kNginxBinary << " is missing";
      GTEST_SKIP() << "nginx is not installed (" << kNginxBinary << ")";
    }
    SiteOptions options;
    options.faults = faults;
    ASSERT_EQ(StartSite(tmp_.path() + "/site", FaultData() + "/data", &site_, options), "");
    base_ = site_.front->base_url();
    ca_ = site_.front->ca_file();
  }

  struct Result {
    RunResult run;
    std::string document;
  };

  Result RunOnce(const std::string& work, const std::string& original, const char* parallel,
                 const char* retries) {
    WriteFile(work + "/state.json", original);
    std::map<std::string, std::string> env = AdapterEnv(ca_);
    env["QUARMOND_SCA_PARALLEL_REQUESTS"] = parallel;
    env["QUARMOND_SCA_RETRIES"] = retries;
    Result r;
    r.run = RunAdapter(work, {}, env);
    r.document = ReadFile(work + "/state.json");
    return r;
  }

  testsupport::TempDir tmp_;
  std::unique_ptr<Standin> standin_;
  Site site_;
  std::string base_, ca_;
};

TEST_P(Differential, EveryWayOfSendingEndsAsTheSequentialRun) {
  const Case& c = GetParam();
  const std::string work = CopyGenerated(FaultData(), c.way, tmp_.path() + "/" + c.way, base_);
  const std::string original = ReadFile(work + "/state.json");
  for (const char* retries : {"0", "3"}) {
    const Result sequential = RunOnce(work, original, "1", retries);
    for (const char* parallel : {"4", "16"}) {
      SCOPED_TRACE(std::string("retries ") + retries + ", " + parallel + " in flight");
      const Result r = RunOnce(work, original, parallel, retries);
      EXPECT_EQ(r.run.status, sequential.run.status) << Describe(r.run);
      EXPECT_EQ(Comparable(r.run.out), Comparable(sequential.run.out));
      EXPECT_EQ(Comparable(r.run.err), Comparable(sequential.run.err));
      EXPECT_TRUE(r.document == sequential.document) << "the saved documents differ";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, Differential,
                         ::testing::Values(Case{"sagewise", false, 1}, Case{"sagewise", false, 2},
                                           Case{"sagewise", false, 3}, Case{"brisq", false, 1},
                                           Case{"brisq", false, 2}, Case{"brisq", false, 3},
                                           Case{"sagewise", true, 1}, Case{"sagewise", true, 2},
                                           Case{"sagewise", true, 3}, Case{"brisq", true, 1},
                                           Case{"brisq", true, 2}, Case{"brisq", true, 3}),
                         Name);

}  // namespace
}  // namespace e2e
