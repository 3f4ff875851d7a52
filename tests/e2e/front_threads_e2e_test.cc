// The adapter behind nginx as TLS-terminating HTTP/2 front, with 16
// requests in flight carried by four transfer threads: the run saves and
// prints what a sequential run does, and every request still goes over one
// HTTP/2 connection (the exchanges to an origin that speaks HTTP/2 stay on
// one thread, as streams of its connection).
//
// Skipped without nginx, unless CI is set (as in front_e2e_test.cc).
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "harness.h"
#include "nginx_front.h"

namespace e2e {
namespace {

TEST(FrontThreads, FourTransferThreadsKeepOneHttp2ConnectionAndTheSequentialResult) {
  if (!std::filesystem::exists(kNginxBinary)) {
    if (std::getenv("CI") != nullptr) FAIL() << kNginxBinary << " is missing";
    GTEST_SKIP() << "nginx is not installed (" << kNginxBinary << ")";
  }
  testsupport::TempDir tmp;
  Site site;
  ASSERT_EQ(StartSite(tmp.path() + "/site", "", &site), "");
  for (const char* way : {"brisq", "sagewise"}) {
    SCOPED_TRACE(way);
    const std::string work = CopyExample(way, tmp.path(), site.front->base_url());
    const std::string original = ReadFile(work + "/state.json");
    std::map<std::string, std::string> env = AdapterEnv(site.front->ca_file());
    env["-QUARMOND_SCA_PARALLEL_REQUESTS"] = "";
    RunResult sequential = RunAdapter(work, {}, env);
    ASSERT_EQ(sequential.status, 0) << Describe(sequential);
    const std::string sequential_document = ReadFile(work + "/state.json");

    WriteFile(work + "/state.json", original);
    env.erase("-QUARMOND_SCA_PARALLEL_REQUESTS");
    env["QUARMOND_SCA_PARALLEL_REQUESTS"] = "16";
    env["QUARMOND_SCA_TRANSFER_THREADS"] = "4";
    const size_t before = site.front->AccessLog().size();
    RunResult threaded = RunAdapter(work, {}, env);
    std::vector<AccessLine> access = site.front->AccessLog(before);
    EXPECT_EQ(threaded.status, 0) << Describe(threaded);
    EXPECT_EQ(threaded.err, sequential.err);
    EXPECT_TRUE(ReadFile(work + "/state.json") == sequential_document)
        << "the saved documents differ";
    ASSERT_FALSE(access.empty());
    std::set<std::string> connections, protocols;
    for (const AccessLine& a : access) {
      connections.insert(a.connection);
      protocols.insert(a.protocol);
    }
    EXPECT_EQ(connections.size(), 1u) << access.size() << " requests";
    EXPECT_EQ(protocols, std::set<std::string>{"HTTP/2.0"});
  }
}

}  // namespace
}  // namespace e2e
