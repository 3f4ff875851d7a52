// The adapter behind nginx as TLS-terminating HTTP/2 front of the stand-in:
// both ways of working, one request at a time and with 16 in flight, must
// save the same document and print the same lines, and the client must
// reach the front over one HTTP/2 connection with TLS 1.3 (as nginx's
// access log shows); also when the front serves at most four requests at
// once and answers 503 to the others.
//
// Without nginx the tests are skipped, unless the environment variable CI is
// set: there nginx is installed by scripts/install-deps, and missing it is a
// failure.
#include <cstdlib>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "harness.h"
#include "nginx_front.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// A generated data set larger than the sample: several listing pages and
// a few hundred guidance and licence requests, enough for 16 in flight to
// overlap. Made once for the test program.
const std::string& GeneratedData() {
  static testsupport::TempDir dir;  // removed when the test program ends
  static std::string made = [] {
    RunResult r =
        Run({StandinBinary(), "--generate", dir.path(), "--entries", "3000", "--components", "300",
             "--seed", "13", "--brisq-items", "200", "--direct", "120"});
    EXPECT_EQ(r.status, 0) << Describe(r);
    return dir.path();
  }();
  return made;
}

struct DataSet {
  const char* name;
  bool generated;
};

void ExpectOneHttp2Connection(const std::vector<AccessLine>& access) {
  ASSERT_FALSE(access.empty());
  std::set<std::string> connections, protocols, tls;
  for (const AccessLine& a : access) {
    connections.insert(a.connection);
    protocols.insert(a.protocol);
    tls.insert(a.tls);
  }
  EXPECT_EQ(connections.size(), 1u) << access.size() << " requests";
  EXPECT_EQ(protocols, std::set<std::string>{"HTTP/2.0"});
  // The front offers TLS 1.3 and the client takes it.
  EXPECT_EQ(tls, std::set<std::string>{"TLSv1.3"});
}

class Front : public ::testing::TestWithParam<DataSet> {
 protected:
  void SetUp() override { StartFront("", 0); }

  void StartFront(const std::string& extra, int answer_delay_ms) {
    site_ = Site{};
    if (!fs::exists(kNginxBinary)) {
      if (std::getenv("CI") != nullptr)
        FAIL() << kNginxBinary
               << " is missing; CI installs nginx-light through scripts/install-deps";
      GTEST_SKIP() << "nginx is not installed (" << kNginxBinary
                   << "): install nginx-light to run the adapter behind a front";
    }
    std::string data = GetParam().generated ? GeneratedData() + "/data" : "";
    SiteOptions options;
    options.http_extra = extra;
    options.answer_delay_ms = answer_delay_ms;
    std::string problem =
        StartSite(tmp_.path() + "/" + std::to_string(++sites_), data, &site_, options);
    ASSERT_EQ(problem, "");
  }

  std::string Copy(const std::string& name) {
    std::string base = site_.front->base_url();
    return GetParam().generated
               ? CopyGenerated(GeneratedData(), name, tmp_.path() + "/" + name, base)
               : CopyExample(name, tmp_.path(), base);
  }

  // Runs the adapter in `work` and gives its result, the saved document and
  // the front's access log lines of the run.
  struct Outcome {
    RunResult run;
    std::string document;
    std::vector<AccessLine> access;
  };
  Outcome RunThroughFront(const std::string& work, const std::string& parallel) const {
    std::map<std::string, std::string> env = AdapterEnv(site_.front->ca_file());
    if (parallel.empty()) {
      env["-QUARMOND_SCA_PARALLEL_REQUESTS"] = "";
    } else {
      env["QUARMOND_SCA_PARALLEL_REQUESTS"] = parallel;
    }
    size_t before = site_.front->AccessLog().size();
    Outcome o;
    o.run = RunAdapter(work, {}, env);
    o.document = ReadFile(work + "/state.json");
    o.access = site_.front->AccessLog(before);
    return o;
  }

  // Runs `way` in a fresh copy one request at a time, then again on the
  // same folder and document with 16 in flight: both must save the same
  // document and print the same lines (paths in lines and document agree),
  // the parallel run over one HTTP/2 connection. False when the sequential
  // run failed, and the parallel one was not made.
  bool RunSequentialThenSixteen(const std::string& way, Outcome* sequential, Outcome* parallel) {
    std::string work = Copy(way);
    std::string original = ReadFile(work + "/state.json");
    *sequential = RunThroughFront(work, "");
    EXPECT_EQ(sequential->run.status, 0) << Describe(sequential->run);
    if (sequential->run.status != 0) return false;

    WriteFile(work + "/state.json", original);
    *parallel = RunThroughFront(work, "16");
    EXPECT_EQ(parallel->run.status, 0) << Describe(parallel->run);
    EXPECT_EQ(WithoutTimes(parallel->run.out), WithoutTimes(sequential->run.out));
    EXPECT_EQ(parallel->run.err, sequential->run.err);
    EXPECT_TRUE(parallel->document == sequential->document) << "the saved documents differ";
    ExpectOneHttp2Connection(parallel->access);
    return true;
  }

  testsupport::TempDir tmp_;
  Site site_;
  int sites_ = 0;
};

TEST_P(Front, BothWaysSaveAndLogTheSameWithSixteenInFlightOverOneHttp2Connection) {
  for (const char* way : {"brisq", "sagewise"}) {
    SCOPED_TRACE(way);
    Outcome sequential, parallel;
    if (!RunSequentialThenSixteen(way, &sequential, &parallel)) return;
    ExpectOneHttp2Connection(sequential.access);
  }
}

// nginx's limit_conn counts every HTTP/2 stream: past four at once it
// answers 503, which a stand-in answering a little late makes sure of. The requests sent ahead that
// meet it are sent again alone at their turn, so the run ends as the sequential one does.
TEST_P(Front, FourRequestsAtOnceInFrontChangeNothingWithSixteenInFlight) {
  if (IsSkipped() || HasFatalFailure()) return;
  // Answers 2 ms late, so that the requests sent together are served together.
  StartFront(
      "  limit_conn_zone $binary_remote_addr zone=front:1m;\n"
      "  limit_conn front 4;\n",
      2);
  if (HasFatalFailure()) return;
  for (const char* way : {"brisq", "sagewise"}) {
    SCOPED_TRACE(way);
    Outcome sequential, parallel;
    if (!RunSequentialThenSixteen(way, &sequential, &parallel)) return;
    if (GetParam().generated) {
      size_t turned_away = 0;
      for (const AccessLine& a : parallel.access) turned_away += a.status == "503";
      EXPECT_GT(turned_away, 0u) << "the front never met more than four at once";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(DataSets, Front,
                         ::testing::Values(DataSet{"Sample", false}, DataSet{"Generated", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
