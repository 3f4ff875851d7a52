// How the adapter uses the network: one connection carries a whole run, and
// an HTTPS proxy from the environment (Debian's tinyproxy) is used for it.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"
#include "json/decode.h"
#include "saved_document.h"
#include "testing/loopback_socket.h"

namespace e2e {
namespace {

// The number of requests each sample run needs. Brisq: the token, the scan
// results, and a component search and a version detail for each of the
// seven records but left-pad-py, whose search finds nothing. Sagewise: the
// token, the project and version searches, one page of the listing and one
// guidance request for each of the ten issues.
TEST(ConnectionReuse, OneRunUsesOneConnection) {
  struct Case {
    std::string example;
    int64_t requests;
  } cases[] = {{"brisq", 15}, {"sagewise", 14}};
  testsupport::TempDir tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.example);
    std::string dir = tmp.MakeDir(c.example + "-server");
    Standin standin(dir);
    ASSERT_EQ(standin.problem(), "");
    std::string work = CopyExample(c.example, dir, standin.base_url());
    RunResult r = RunAdapter(work, {}, AdapterEnv(standin.ca_file()));
    ASSERT_EQ(r.status, 0) << Describe(r);
    StandinStats stats;
    ASSERT_TRUE(standin.Stop(&stats));
    EXPECT_EQ(stats.connections, 1);
    EXPECT_EQ(stats.requests, c.requests);
  }
}

bool Accepts(int port) {
  int fd = testsupport::ConnectToLoopback(port);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

// tinyproxy in the foreground, allowing CONNECT to one port only. Gives the
// proxy's port, or 0 with `why` filled when it cannot be started here.
int StartTinyproxy(const std::string& dir, int connect_port, std::unique_ptr<Background>* proc,
                   std::string* why) {
  const std::string binary = "/usr/bin/tinyproxy";
  if (!std::filesystem::exists(binary)) {
    *why = binary + " is not installed";
    return 0;
  }
  // The port is chosen before tinyproxy binds it; another process may take
  // it in between, so a failed start is tried again on a new one.
  for (int attempt = 0; attempt < 3; ++attempt) {
    int port = FreeLoopbackPort();
    std::string conf = dir + "/tinyproxy.conf";
    WriteFile(conf, "Port " + std::to_string(port) +
                        "\nListen 127.0.0.1\nTimeout 120\nAllow 127.0.0.1\nConnectPort " +
                        std::to_string(connect_port) + "\nLogFile \"" + dir +
                        "/tinyproxy.log\"\nLogLevel Connect\nMaxClients 8\n");
    *proc = std::make_unique<Background>(std::vector<std::string>{binary, "-d", "-c", conf},
                                         std::map<std::string, std::string>{},
                                         dir + "/tinyproxy.out", dir + "/tinyproxy.err");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((*proc)->running() && std::chrono::steady_clock::now() < deadline) {
      if (Accepts(port)) return port;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    (*proc)->Stop();
    *why = "tinyproxy did not start: " + ReadFile(dir + "/tinyproxy.err") +
           ReadFile(dir + "/tinyproxy.out");
  }
  return 0;
}

using Proxy = StandinTest;

TEST_F(Proxy, HttpsProxyFromTheEnvironmentCarriesTheRun) {
  std::unique_ptr<Background> proxy;
  std::string why;
  int proxy_port = StartTinyproxy(tmp_.path(), standin_->port(), &proxy, &why);
  if (proxy_port == 0) GTEST_SKIP() << why;

  std::string dir = Copy("brisq");
  std::map<std::string, std::string> env = AdapterEnv(standin_->ca_file());
  env["https_proxy"] = "http://127.0.0.1:" + std::to_string(proxy_port);
  RunResult r = RunAdapter(dir, {}, env);
  ASSERT_EQ(r.status, 0) << Describe(r);
  SavedDocument doc;
  ASSERT_FALSE(json::Decode(ReadFile(dir + "/state.json"), &doc));
  EXPECT_EQ(json::Elems(doc.Data.Commenter.Issues).size(), 2u);

  // tinyproxy logs each tunnel it opens; the run needs exactly one.
  std::string connect = "CONNECT 127.0.0.1:" + std::to_string(standin_->port()) + " ";
  std::string log;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((log = ReadFile(tmp_.Join("tinyproxy.log"))).find(connect) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(log.find(connect), std::string::npos) << log;
  EXPECT_EQ(log.find(connect), log.rfind(connect)) << log;
  proxy->Stop();

  StandinStats stats;
  ASSERT_TRUE(standin_->Stop(&stats));
  EXPECT_EQ(stats.connections, 1);
}

// Plain http:// is taken as given, with one warning on standard error when
// the host is not loopback; standard output keeps its lines. The run to
// another host stops for want of a scan report before any request, and a
// loopback listener stands as its proxy, so nothing could leave the
// machine even if a request went out.
TEST(PlainHTTP, WarnsOnStandardErrorOnceForAHostOffLoopback) {
  const std::string warning =
      "warning: quarmondsca.url http://sca.example.test is plain http:// to a host that is not "
      "loopback: the API token goes over the network unencrypted\n";
  testsupport::TempDir tmp;
  {
    StandinOptions options;
    options.tls = false;
    Standin standin(tmp.MakeDir("loopback"), options);
    ASSERT_EQ(standin.problem(), "");
    RunResult r = RunAdapter(CopyExample("brisq", tmp.Join("loopback"), standin.base_url()), {},
                             AdapterEnv(""));
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(r.err, "") << Describe(r);
  }
  int port = 0;
  int proxy = testsupport::ListenOnLoopback(4, &port);
  ASSERT_GE(proxy, 0);
  std::string work = CopyExample("brisq", tmp.MakeDir("elsewhere"), "http://sca.example.test");
  std::filesystem::remove_all(work + "/marrick/runs");
  std::map<std::string, std::string> env = AdapterEnv("");
  env["http_proxy"] = "http://127.0.0.1:" + std::to_string(port);
  RunResult r = RunAdapter(work, {}, env);
  pollfd p{proxy, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "a request went out";
  close(proxy);
  EXPECT_EQ(r.status, 1) << Describe(r);
  EXPECT_EQ(r.err, warning) << Describe(r);
  EXPECT_EQ(r.out.find("plain http://"), std::string::npos) << Describe(r);
}

}  // namespace
}  // namespace e2e
