// The libcurl transports against loopback servers: the status text as the
// server wrote it, the answer-body limit, the overall time limit, several
// exchanges in flight at once, and the retry strategy's judgement.
#include "apiclient/transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "apiclient/retry.h"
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

// Step gives control back as soon as one more exchange is finished, with
// the others still in flight, and after max_wait when none finishes.
TEST(ConcurrentTransportTest, StepReturnsOnceAnotherExchangeFinishesOrTheWaitIsOver) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  LoopbackServer server;
  server.Get("/held", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
    res.set_content("held", "text/plain");
  });
  server.Get("/quick", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("quick", "text/plain");
  });
  ASSERT_FALSE(server.Start());
  auto transport = std::dynamic_pointer_cast<ConcurrentTransport>(
      NewHTTPClient(TransportOptions{.Parallel = 2}));
  // The quick one first: over HTTP/1.1 a second exchange waits for the
  // first answer to learn that the connection cannot carry both.
  auto quick = transport->Start(std::make_shared<HTTPRequest>(Get(server.base_url() + "/quick")));
  auto held = transport->Start(std::make_shared<HTTPRequest>(Get(server.base_url() + "/held")));
  transport->Step(std::chrono::seconds(60));
  ASSERT_TRUE(transport->Finished(quick));
  ASSERT_NE(transport->Peek(quick), nullptr);
  EXPECT_EQ(transport->Peek(quick)->Body, "quick");
  EXPECT_FALSE(transport->Finished(held));
  EXPECT_EQ(transport->Peek(held), nullptr);
  // The held one now reaches the server on a connection of its own.
  for (int i = 0; i < 100 && server.request_count() < 2; ++i)
    transport->Step(std::chrono::milliseconds(30));
  EXPECT_EQ(server.request_count(), 2u);
  transport->Step(util::Duration::zero());
  EXPECT_FALSE(transport->Finished(held));
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  HTTPResponsePtr resp;
  ASSERT_FALSE(transport->Take(held, &resp));
  EXPECT_EQ(resp->Body, "held");
}

// Exchanges driven the way the look-ahead drives them: a few in flight,
// finishing out of order, each finished one taken and a new one started in
// its place on the handle it left. Every answer is its own exchange's.
TEST(ConcurrentTransportTest, ExchangesFinishingOutOfOrderKeepTheirOwnAnswers) {
  constexpr int kExchanges = 40;
  constexpr size_t kInFlight = 6;
  LoopbackServer server;
  server.http().new_task_queue = [] { return new httplib::ThreadPool(kInFlight); };
  server.Get("/n/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1].str());
    std::this_thread::sleep_for(std::chrono::milliseconds(n * 7 % 5 * 15));
    res.set_content(req.matches[1].str(), "text/plain");
  });
  ASSERT_FALSE(server.Start());
  auto transport = std::dynamic_pointer_cast<ConcurrentTransport>(
      NewHTTPClient(TransportOptions{.Parallel = static_cast<int>(kInFlight)}));
  std::vector<std::pair<ConcurrentTransport::Exchange, int>> in_flight;
  int started = 0;
  int taken = 0;
  bool out_of_order = false;
  for (int round = 0; taken < kExchanges && round < 200; ++round) {
    while (in_flight.size() < kInFlight && started < kExchanges) {
      auto req =
          std::make_shared<HTTPRequest>(Get(server.base_url() + "/n/" + std::to_string(started)));
      in_flight.emplace_back(transport->Start(req), started++);
    }
    transport->Step(std::chrono::milliseconds(200));
    for (size_t i = 0; i < in_flight.size();) {
      auto [id, n] = in_flight[i];
      if (!transport->Finished(id)) {
        ++i;
        continue;
      }
      if (i != 0) out_of_order = true;
      HTTPResponsePtr resp;
      ASSERT_FALSE(transport->Take(id, &resp)) << n;
      EXPECT_EQ(resp->Body, std::to_string(n));
      in_flight.erase(in_flight.begin() + static_cast<std::ptrdiff_t>(i));
      ++taken;
    }
  }
  EXPECT_EQ(taken, kExchanges);
  EXPECT_TRUE(out_of_order);
  EXPECT_LE(server.connection_count(), kInFlight);
}

TEST(BackoffRetryPolicyTest, RetriesTransientFailuresWithGrowingWaits) {
  using std::chrono::seconds;
  struct Case {
    const char* name;
    int status;  // 0: no response, with `transport` as the error
    util::Error transport;
    std::string retry_after;
    int attempt;
    bool want_again;
    util::Duration want_wait;
  };
  const util::Error unanswered = util::Error::WithCause("GET \"u\": reset", NoAnswerError());
  const util::Error refused = util::Error::New("GET \"u\": Connection refused");
  const Case cases[] = {
      {"503 first", 503, {}, "", 0, true, seconds(1)},
      {"502 second", 502, {}, "", 1, true, seconds(2)},
      {"504 third", 504, {}, "", 2, true, seconds(4)},
      {"429 waits as asked", 429, {}, "7", 0, true, seconds(7)},
      {"Retry-After zero", 503, {}, "0", 3, true, seconds(0)},
      {"Retry-After of a minute", 503, {}, "60", 0, true, seconds(60)},
      {"Retry-After past a minute stops", 429, {}, "61", 0, false, seconds(0)},
      {"Retry-After unreadable is ignored", 503, {}, "soon", 1, true, seconds(2)},
      {"Retry-After as a past date", 503, {}, "Sun, 06 Nov 1994 08:49:37 GMT", 0, true, seconds(0)},
      {"waits stop growing at 30 s", 503, {}, "", 5, true, seconds(30)},
      {"no more retries left", 503, {}, "", 6, false, seconds(0)},
      {"500 is final", 500, {}, "", 0, false, seconds(0)},
      {"404 is final", 404, {}, "", 0, false, seconds(0)},
      {"success", 200, {}, "", 0, false, seconds(0)},
      {"reset before an answer", 0, unanswered, "", 0, true, seconds(1)},
      {"other transport failure", 0, refused, "", 0, false, seconds(0)},
  };
  BackoffRetryPolicy policy(6);
  for (const Case& c : cases) {
    HTTPResponse resp;
    resp.StatusCode = c.status;
    if (!c.retry_after.empty()) resp.Header.emplace_back("Retry-After", c.retry_after);
    util::Duration delay{};
    auto [again, wait] = policy.Retry(&delay, c.attempt, c.status ? &resp : nullptr, c.transport);
    EXPECT_EQ(again, c.want_again) << c.name;
    if (again) {
      EXPECT_EQ(wait, c.want_wait) << c.name;
    }
  }
  EXPECT_TRUE(policy.RetriesMethod("GET"));
  EXPECT_FALSE(policy.RetriesMethod("POST"));
}

TEST(BackoffRetryPolicyTest, ReadsRetryAfterAsSecondsOrADate) {
  util::Duration wait;
  const int64_t now = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  ASSERT_TRUE(ParseRetryAfter("Sun, 06 Nov 1994 08:50:07 GMT", now, &wait));
  EXPECT_EQ(wait, std::chrono::seconds(30));
  ASSERT_TRUE(ParseRetryAfter(" 12 ", now, &wait));
  EXPECT_EQ(wait, std::chrono::seconds(12));
  for (const char* bad : {"", "-1", "1.5", "12s", "Sun, 06 Nov 1994"}) {
    EXPECT_FALSE(ParseRetryAfter(bad, now, &wait)) << bad;
  }
}

}  // namespace
}  // namespace apiclient
