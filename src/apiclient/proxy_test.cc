// The proxy settings of the environment reach the transport: a bare
// scripted server stands in for the proxy and reports the first request
// line it receives (a CONNECT for an HTTPS target, an absolute-form GET
// otherwise).
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apiclient/client.h"
#include "apiclient/transport.h"
#include "testing/bare_http.h"
#include "testing/loopback_server.h"
#include "testing/loopback_socket.h"
#include "testing/scripted_http_server.h"

namespace apiclient {
namespace {

// Refuses every request with 502 and keeps the first request line it
// received.
class FakeProxy {
 public:
  FakeProxy() {
    if (util::Error err = server_.Start()) ADD_FAILURE() << err.message();
  }
  int port() const { return server_.port(); }
  // The first line received; set before the refusal goes out.
  std::string first_line() {
    std::lock_guard<std::mutex> lock(mu_);
    return first_line_;
  }

 private:
  testsupport::ScriptedReply Refuse(const testsupport::ScriptedRequest& r) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (first_line_.empty()) first_line_ = r.head.substr(0, r.head.find("\r\n"));
    }
    return {"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
            testsupport::End::kClose};
  }

  std::mutex mu_;
  std::string first_line_;
  // Last: it stops before the members its script uses go.
  testsupport::ScriptedHttpServer server_{
      [this](const testsupport::ScriptedRequest& r) { return Refuse(r); }};
};

// A proxy that tunnels: it answers a CONNECT with 200 and then passes the
// bytes both ways between the client and the loopback port named, one
// connection at a time, until either side closes.
class TunnelProxy {
 public:
  TunnelProxy() {
    fd_ = testsupport::ListenOnLoopback(4, &port_);
    if (fd_ >= 0) thread_ = std::thread([this] { Serve(); });
  }
  ~TunnelProxy() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }

 private:
  void Serve() {
    testsupport::AcceptUntil(fd_, stop_, [this](int client) {
      Tunnel(client);
      close(client);
    });
  }
  void Tunnel(int client) {
    std::string head;
    if (!testsupport::ReadHead(client, &head, stop_, std::nullopt)) return;
    // "CONNECT 127.0.0.1:PORT HTTP/1.1"
    size_t colon = head.find(':');
    int server = testsupport::ConnectToLoopback(std::atoi(head.c_str() + colon + 1));
    if (server < 0) return;
    testsupport::WriteAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
    char buf[16384];
    pollfd both[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    while (!stop_) {
      if (poll(both, 2, 50) <= 0) continue;
      bool open = true;
      for (int i = 0; i < 2 && open; ++i) {
        if (both[i].revents == 0) continue;
        ssize_t n = read(both[i].fd, buf, sizeof buf);
        open = n > 0 && write(both[1 - i].fd, buf, static_cast<size_t>(n)) == n;
      }
      if (!open) break;
    }
    close(server);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct ProxyCase {
  const char* variable;
  const char* target;
  const char* want_line;
};

TEST(ProxyTest, TakesTheProxyFromTheEnvironment) {
  const char* kAll[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                        "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  const ProxyCase cases[] = {
      {"HTTPS_PROXY", "https://127.0.0.1:9/x", "CONNECT 127.0.0.1:9 HTTP/1.1"},
      {"https_proxy", "https://127.0.0.1:9/x", "CONNECT 127.0.0.1:9 HTTP/1.1"},
      {"http_proxy", "http://127.0.0.1:9/x", "GET http://127.0.0.1:9/x HTTP/1.1"},
  };
  for (const ProxyCase& c : cases) {
    SCOPED_TRACE(c.variable);
    for (const char* v : kAll) unsetenv(v);
    FakeProxy proxy;
    ASSERT_NE(proxy.port(), 0);
    setenv(c.variable, ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
    std::shared_ptr<APIClientImpl> client;
    ASSERT_FALSE(New("Test API", c.target, {}, &client));
    RequestMeta req;
    req.Description = "Proxy";
    json::Any result;
    util::Error err = client->DoReq(req, Target::Of(&result), Target());
    EXPECT_TRUE(err);  // the stand-in proxy refuses everything
    EXPECT_EQ(proxy.first_line(), c.want_line);
  }
  // The variables belong to the whole process, so later tests would otherwise inherit a proxy that
  // is gone.
  for (const char* v : kAll) unsetenv(v);
}

// The proxy's answer to CONNECT is no answer to the request: a time limit
// that runs out before the server behind the tunnel says anything leaves
// the request unanswered.
TEST(ProxyTest, AnswerToConnectIsNoAnswerToTheRequest) {
  for (const char* v :
       {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    unsetenv(v);
  testsupport::LoopbackServer server(testsupport::LoopbackServer::Scheme::kHttps);
  server.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  server.Get("/mute", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.set_content("late", "text/plain");
  });
  ASSERT_FALSE(server.Start());
  TunnelProxy proxy;
  ASSERT_NE(proxy.port(), 0);
  setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  const TransportOptions options{.RequestTimeout = std::chrono::milliseconds(500),
                                 .CAFile = server.ca_file()};
  HTTPRequest req;
  req.Method = "GET";
  req.URL = server.base_url() + "/ok";
  HTTPResponsePtr resp;
  util::Error err = NewHTTPClient(options)->Do(req, &resp);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(resp->Body, "{}");
  // A transport of its own: the request is the first through its tunnel.
  req.URL = server.base_url() + "/mute";
  err = NewHTTPClient(options)->Do(req, &resp);
  unsetenv("https_proxy");
  EXPECT_TRUE(err.Is(TimedOutUnansweredError())) << err.message();
  EXPECT_EQ(server.request_count(), 2u);
}

// The trace names the proxy variable taken for the URL (and the proxy's
// address as the one connected to), never its password; a URL the proxy
// settings leave out goes direct.
TEST(ProxyTest, TraceNamesTheProxyVariableInUse) {
  for (const char* v : {"http_proxy", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    unsetenv(v);
  FakeProxy proxy;
  ASSERT_NE(proxy.port(), 0);
  const std::string proxy_port = std::to_string(proxy.port());
  setenv("http_proxy", ("http://user:pr0xypw@127.0.0.1:" + proxy_port).c_str(), 1);
  std::vector<std::string> lines;
  auto transport = NewHTTPClient(
      TransportOptions{.Trace = [&lines](std::string_view line) { lines.emplace_back(line); }});
  HTTPRequest req;
  req.Method = "GET";
  req.URL = "http://127.0.0.1:9/x";
  HTTPResponsePtr resp;
  ASSERT_FALSE(transport->Do(req, &resp));
  EXPECT_EQ(proxy.first_line(), "GET http://127.0.0.1:9/x HTTP/1.1");
  setenv("no_proxy", "127.0.0.1", 1);
  EXPECT_TRUE(transport->Do(req, &resp));  // nothing listens on port 9
  unsetenv("no_proxy");
  unsetenv("http_proxy");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" status=502 "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" to=127.0.0.1:" + proxy_port + " proxy=http_proxy redirects=0"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(" proxy=none "), std::string::npos) << lines[1];
  for (const std::string& line : lines) EXPECT_EQ(line.find("pr0xypw"), std::string::npos) << line;
}

}  // namespace
}  // namespace apiclient
