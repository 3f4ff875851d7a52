#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "log/logger.h"
#include "testing/bare_http.h"
#include "testing/connect_burst.h"
#include "testing/listen_backlog.h"
#include "testing/log_capture.h"
#include "testing/loopback_server.h"
#include "testing/loopback_socket.h"
#include "testing/self_signed.h"
#include "testing/temp_dir.h"

namespace testsupport {
namespace {

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Fetches `url` with plain libcurl, trusting only `ca_file` when given.
CURLcode Fetch(const std::string& url, const std::string& ca_file, std::string* body) {
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, body);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  if (!ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
  CURLcode rc = curl_easy_perform(h);
  curl_easy_cleanup(h);
  return rc;
}

TEST(LoopbackServerTest, HttpsCertificateVerifiesForLoopbackNames) {
  LoopbackServer server(LoopbackServer::Scheme::kHttps);
  server.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hi", "text/plain");
  });
  ASSERT_FALSE(server.Start());
  for (std::string host : {"127.0.0.1", "localhost"}) {
    std::string body;
    std::string url = "https://" + host + ":" + std::to_string(server.port()) + "/hello?a=1";
    EXPECT_EQ(Fetch(url, server.ca_file(), &body), CURLE_OK) << host;
    EXPECT_EQ(body, "hi");
  }
  // Without trusting the certificate the peer check fails.
  std::string body;
  TempDir empty;
  std::string bogus = empty.WriteFile("none.pem", "");
  EXPECT_NE(Fetch(server.base_url() + "/hello", bogus, &body), CURLE_OK);

  auto reqs = server.requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/hello");
  EXPECT_EQ(reqs[0].query, "a=1");
  EXPECT_FALSE(reqs[0].HasHeader("REMOTE_ADDR"));
  EXPECT_EQ(server.connection_count(), 2u);
}

TEST(LoopbackServerTest, UnmatchedRequestsAreRecordedAndGet404) {
  LoopbackServer server;
  ASSERT_FALSE(server.Start());
  std::string body;
  EXPECT_EQ(Fetch(server.base_url() + "/nowhere%2Fx", "", &body), CURLE_OK);
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.last_request().path, "/nowhere%2Fx");
}

// Before the server accepts anything, every attempt of a burst of 256 has
// to find room in the accept queue: with the library's own backlog of 5 all
// but 6 would be dropped (and retried only after a second). Then the server
// answers each of them.
TEST(ListenBacklogTest, AcceptQueueHoldsABurstOf256BeforeTheServerAccepts) {
  using std::chrono::milliseconds;
  httplib::Server http;
  http.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  BoundSocket bound;
  ASSERT_FALSE(BindLoopback(&http, 0, &bound));
  EXPECT_EQ(AcceptQueueOf(bound.fd).backlog, kListenBacklog);

  Burst burst = ConnectBurst(bound.port, 256, milliseconds(900));
  EXPECT_EQ(burst.connected, 256);
  EXPECT_EQ(burst.failed, 0);
  // A client's handshake may finish before the server side has queued the
  // connection; the final acknowledgement of a full queue is dropped.
  int waiting = 0;
  for (int i = 0; i < 100 && (waiting = AcceptQueueOf(bound.fd).waiting) < 256; ++i)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(waiting, 256);

  std::thread serving([&] { http.listen_after_bind(); });
  EXPECT_EQ(burst.Ask("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                      "HTTP/1.1 200 OK", milliseconds(5000)),
            256);
  while (!http.is_running()) std::this_thread::sleep_for(milliseconds(1));
  http.stop();
  serving.join();
}

TEST(ListenBacklogTest, ReportsAPortTakenByAnotherListener) {
  // A plain listener without address reuse keeps the port to itself.
  int port = 0;
  int fd = ListenOnLoopback(1, &port);
  ASSERT_GE(fd, 0);
  httplib::Server http;
  BoundSocket bound;
  util::Error err = BindLoopback(&http, port, &bound);
  close(fd);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "bind 127.0.0.1:" + std::to_string(port) + " failed");
  EXPECT_EQ(bound.fd, -1);
}

TEST(LogCaptureTest, KeepsLevelsAndOrderAndRestoresTheLogger) {
  {
    LogCapture logs;
    logging::Infof("one %d", 1);
    logging::Warn("two");
    logging::Debug("three");
    EXPECT_EQ(logs.Lines(),
              (std::vector<std::string>{"info: one 1", "warning: two", "debug: three"}));
    EXPECT_EQ(logs.Messages(logging::Level::kWarning), std::vector<std::string>{"two"});
  }
  LogCapture outer;
  {
    LogCapture inner;
    logging::Info("to inner");
  }
  logging::Info("to outer");
  EXPECT_EQ(outer.Lines(), std::vector<std::string>{"info: to outer"});
}

TEST(TempDirTest, WritesNestedFilesAndRemovesEverything) {
  std::string root;
  {
    TempDir dir;
    root = dir.path();
    std::string file = dir.WriteFile("a/b/c.txt", "content");
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "content");
  }
  EXPECT_FALSE(std::ifstream(root + "/a/b/c.txt").good());
}

// The bare servers' reads over a socket pair: a head that comes in pieces
// is read whole and its body after it, and every way a read can end gives
// up instead of waiting on.
TEST(BareHttpTest, ReadsAHeadInPiecesAndGivesUpOnEveryEnd) {
  const std::string head = "GET / HTTP/1.1\r\nContent-Length: 4\r\n\r\n";
  {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::thread writer([&] {
      WriteAll(fds[1], head.substr(0, 10));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      WriteAll(fds[1], head.substr(10) + "bo");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      WriteAll(fds[1], "dy");
    });
    std::atomic<bool> stop{false};
    std::string in;
    std::optional<size_t> end = ReadHead(fds[0], &in, stop, std::nullopt);
    ASSERT_EQ(end, head.size() - 4);
    in.erase(0, *end + 4);
    ReadUpTo(fds[0], &in, 4, stop, std::nullopt);
    EXPECT_EQ(in, "body");
    writer.join();
    close(fds[0]);
    close(fds[1]);
  }
  struct Case {
    const char* name;
    std::string sent;
    bool closed;  // the peer closes after sending
    Silence silence;
    bool stopped;
  } cases[] = {
      {"the peer ends mid-head", "GET / HTT", true, std::nullopt, false},
      {"the peer falls silent", "GET / HTT", false, std::chrono::milliseconds(100), false},
      {"the server stops", "GET / HTT", false, std::nullopt, true},
      {"the head grows too long", "GET /" + std::string(70 << 10, 'x'), false, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::thread writer([&] {
      WriteAll(fds[1], c.sent);
      if (c.closed) shutdown(fds[1], SHUT_WR);
    });
    std::atomic<bool> stop{c.stopped};
    std::string in;
    EXPECT_EQ(ReadHead(fds[0], &in, stop, c.silence), std::nullopt);
    // The reader is done: what the writer still sends goes nowhere.
    close(fds[0]);
    writer.join();
    close(fds[1]);
  }
}

}  // namespace
}  // namespace testsupport
