// The libcurl transports against loopback servers: the status text as the
// server wrote it, the answer-body limit, the overall time limit, several
// exchanges in flight at once.
#include "apiclient/transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "testing/loopback_server.h"

namespace apiclient {
namespace {

using testsupport::LoopbackServer;

// Answers each connection's first request with `reply`, byte for byte, and
// closes it.
class RawServer {
 public:
  explicit RawServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  void Serve() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string got;
      char buf[4096];
      while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      ssize_t ignored = write(c, reply_.data(), reply_.size());
      (void)ignored;
      close(c);
    }
  }

  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

HTTPRequest Get(const std::string& url) {
  HTTPRequest req;
  req.Method = "GET";
  req.URL = url;
  return req;
}

class TransportTest : public ::testing::TestWithParam<int> {
 protected:
  std::shared_ptr<HTTPTransport> Client(TransportOptions options = {}) {
    options.Parallel = GetParam();
    return NewHTTPClient(options);
  }
};

INSTANTIATE_TEST_SUITE_P(Transports, TransportTest, ::testing::Values(1, 4), [](const auto& info) {
  return std::string(info.param > 1 ? "Concurrent" : "Sequential");
});

TEST_P(TransportTest, StatusTextIsTheCodeAndTheReasonPhraseAsSent) {
  struct Case {
    std::string status_line;
    std::string want;
  };
  const Case cases[] = {
      {"HTTP/1.1 401 ", "401 "},
      {"HTTP/1.1 401", "401 "},
      {"HTTP/1.1 404 Not Found", "404 Not Found"},
      {"HTTP/1.1 503 Try  later ", "503 Try  later "},
      {"HTTP/1.0 200 Fine", "200 Fine"},
  };
  for (const Case& c : cases) {
    RawServer server(c.status_line + "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
    HTTPResponsePtr resp;
    ASSERT_FALSE(Client()->Do(Get(server.url()), &resp)) << c.status_line;
    EXPECT_EQ(resp->Status, c.want) << c.status_line;
    EXPECT_EQ(resp->Body, "{}");
  }
}

TEST_P(TransportTest, ConnectionClosedBeforeAnyAnswerIsAnUnansweredFailure) {
  RawServer silent("");
  HTTPResponsePtr resp;
  util::Error err = Client()->Do(Get(silent.url()), &resp);
  EXPECT_EQ(err.message(), "GET \"" + silent.url() + "\": Empty reply from server");
  EXPECT_TRUE(err.Is(NoAnswerError()));
  RawServer cut("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{}");
  err = Client()->Do(Get(cut.url()), &resp);
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.Is(NoAnswerError())) << err.message();
}

// An answer body past the limit ends the exchange at once, whether it comes
// plain and endless or as a small compressed body that decodes into a
// large one.
TEST_P(TransportTest, AnswerBodyPastTheLimitEndsTheExchange) {
  LoopbackServer server;
  server.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
      static const std::string chunk(16 << 10, ' ');
      return sink.write(chunk.data(), chunk.size());  // until the client goes away
    });
  });
  server.Get("/bomb", [](const httplib::Request&, httplib::Response& res) {
    std::string zeros(4 << 20, '0');
    std::string packed;
    httplib::detail::gzip_compressor gz;
    gz.compress(zeros.data(), zeros.size(), true, [&](const char* d, size_t n) {
      packed.append(d, n);
      return true;
    });
    res.set_header("Content-Encoding", "gzip");
    res.set_content(packed, "application/vnd.quarmondsoftware.scan-5+json");
  });
  server.Get("/exact", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(100000, 'x'), "text/plain");
  });
  ASSERT_FALSE(server.Start());
  auto client = Client(TransportOptions{.MaxBodyBytes = 100000});
  for (const char* path : {"/endless", "/bomb"}) {
    std::string url = server.base_url() + path;
    HTTPResponsePtr resp;
    util::Error err = client->Do(Get(url), &resp);
    EXPECT_EQ(err.message(),
              "GET \"" + url + "\": the answer body is larger than the limit of 100000 bytes");
    EXPECT_FALSE(resp);
  }
  // The limit is on the body alone: one exactly at it passes.
  HTTPResponsePtr resp;
  ASSERT_FALSE(client->Do(Get(server.base_url() + "/exact"), &resp));
  EXPECT_EQ(resp->Body.size(), 100000u);
}

TEST_P(TransportTest, TricklingAnswerEndsAtTheRequestTimeLimit) {
  LoopbackServer server;
  server.Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return sink.write(" ", 1);
    });
  });
  ASSERT_FALSE(server.Start());
  auto client = Client(TransportOptions{.RequestTimeout = std::chrono::seconds(1)});
  std::string url = server.base_url() + "/trickle";
  HTTPResponsePtr resp;
  util::Error err = client->Do(Get(url), &resp);
  EXPECT_EQ(err.message().rfind("GET \"" + url + "\": Operation timed out after ", 0), 0u)
      << err.message();
  // Bytes had come, so the request is not one left unanswered.
  EXPECT_FALSE(err.Is(NoAnswerError()));
}

TEST(ConcurrentTransportTest, KeepsUpToParallelExchangesInFlightOnAsManyConnections) {
  LoopbackServer server;
  std::atomic<int> now{0}, most{0};
  server.Get("/slow/(\\d+)", [&](const httplib::Request& req, httplib::Response& res) {
    int in = ++now;
    for (int seen = most.load(); in > seen && !most.compare_exchange_weak(seen, in);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    --now;
    res.set_content(req.matches[1].str(), "text/plain");
  });
  ASSERT_FALSE(server.Start());
  auto transport = std::dynamic_pointer_cast<ConcurrentTransport>(
      NewHTTPClient(TransportOptions{.Parallel = 3}));
  ASSERT_TRUE(transport);
  std::vector<std::shared_ptr<const HTTPRequest>> requests;
  std::vector<ConcurrentTransport::Exchange> exchanges;
  for (int i = 0; i < 9; ++i) {
    requests.push_back(
        std::make_shared<HTTPRequest>(Get(server.base_url() + "/slow/" + std::to_string(i))));
    exchanges.push_back(transport->Start(requests.back()));
  }
  // Taken in reverse: each answer is the one of its own exchange.
  for (int i = 8; i >= 0; --i) {
    HTTPResponsePtr resp;
    ASSERT_FALSE(transport->Take(exchanges[static_cast<size_t>(i)], &resp));
    EXPECT_EQ(resp->Body, std::to_string(i));
  }
  EXPECT_EQ(most.load(), 3);
  EXPECT_EQ(server.request_count(), 9u);
  EXPECT_EQ(server.connection_count(), 3u);
}

TEST(ConcurrentTransportTest, CancelledExchangeIsForgotten) {
  LoopbackServer server;
  server.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    res.set_content("late", "text/plain");
  });
  server.Get("/quick", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("quick", "text/plain");
  });
  ASSERT_FALSE(server.Start());
  auto transport = std::dynamic_pointer_cast<ConcurrentTransport>(
      NewHTTPClient(TransportOptions{.Parallel = 2}));
  auto slow = std::make_shared<HTTPRequest>(Get(server.base_url() + "/slow"));
  ConcurrentTransport::Exchange id = transport->Start(slow);
  transport->Step(std::chrono::milliseconds(50));
  transport->Cancel(id);
  EXPECT_TRUE(transport->Finished(id));
  HTTPResponsePtr resp;
  EXPECT_EQ(transport->Take(id, &resp).message(), "no such HTTP exchange");
  ASSERT_FALSE(transport->Do(Get(server.base_url() + "/quick"), &resp));
  EXPECT_EQ(resp->Body, "quick");
}

}  // namespace
}  // namespace apiclient
