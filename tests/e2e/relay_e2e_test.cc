// The adapter a round trip away: quarmond-relay as its https_proxy in front
// of the stand-in. The server keeps its origin through the tunnel, so the
// absolute links in its answers are followed, and each request pays at
// least the round trip (checked from below only).
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"
#include "json/decode.h"
#include "saved_document.h"

namespace e2e {
namespace {

using RelayedRun = StandinTest;

TEST_F(RelayedRun, ReviewCommentThroughTheRelayTakesARoundTripPerRequestOnOneTunnel) {
  const int kRoundTripMs = 10;
  const int kRequests = 15;  // the sample review comment's, see network_e2e_test.cc
  std::string ready = tmp_.Join("relay.ready");
  Background relay({QSR_RELAY_BIN, "--round-trip-ms", std::to_string(kRoundTripMs), "--ready-file",
                    ready, "--max-connections", "8", "--lifetime", "300"},
                   {}, tmp_.Join("relay.out"), tmp_.Join("relay.err"));
  ASSERT_TRUE(WaitForFile(ready, std::chrono::seconds(30))) << ReadFile(tmp_.Join("relay.err"));
  std::string proxy = ReadFile(ready);
  proxy.pop_back();  // the newline

  std::string dir = Copy("brisq");
  std::map<std::string, std::string> env = AdapterEnv(standin_->ca_file());
  env["https_proxy"] = proxy;
  auto t0 = std::chrono::steady_clock::now();
  RunResult r = RunAdapter(dir, {}, env);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(r.status, 0) << Describe(r);
  SavedDocument doc;
  ASSERT_FALSE(json::Decode(ReadFile(dir + "/state.json"), &doc));
  EXPECT_EQ(json::Elems(doc.Data.Commenter.Issues).size(), 2u);
  EXPECT_GE(took, std::chrono::milliseconds(kRequests * kRoundTripMs));

  EXPECT_EQ(relay.Stop(), 0);
  std::string counts = ReadFile(tmp_.Join("relay.err"));
  EXPECT_EQ(counts, "{\"connections\":1,\"refused\":0}\n");
  StandinStats stats;
  ASSERT_TRUE(standin_->Stop(&stats));
  EXPECT_EQ(stats.connections, 1);
  EXPECT_EQ(stats.requests, kRequests);
}

}  // namespace
}  // namespace e2e
