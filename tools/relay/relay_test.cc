// The relay against a loopback echo server: bytes pass unchanged in both
// modes, an exchange takes at least the round trip, half closes are passed
// on, and what it must refuse is refused. Times are only checked from below,
// which no load on the machine can break.
#include "tools/relay/relay.h"

#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/loopback_socket.h"

namespace relay {
namespace {

using std::chrono::milliseconds;

int Connect(int port) {
  int fd = testsupport::ConnectToLoopback(port);
  if (fd < 0) return -1;
  timeval limit{20, 0};  // a stuck relay fails the test instead of hanging it
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

void SendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    off += static_cast<size_t>(n);
  }
}

// Reads until `want` bytes arrived or the peer ended; gives what came.
std::string Receive(int fd, size_t want = SIZE_MAX) {
  std::string got;
  char buf[16384];
  while (got.size() < want) {
    ssize_t n = recv(fd, buf, std::min(sizeof buf, want - got.size()), 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Echoes every connection's bytes until the client ends its side, then
// closes. Stopped and joined at destruction.
class EchoServer {
 public:
  EchoServer() {
    fd_ = testsupport::ListenOnLoopback(16, &port_);
    EXPECT_GE(fd_, 0) << "loopback port";
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        clients_.emplace_back([c] {
          char buf[16384];
          ssize_t n;
          while ((n = recv(c, buf, sizeof buf, 0)) > 0)
            if (send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
          close(c);
        });
      }
    });
  }
  ~EchoServer() {
    shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    for (std::thread& t : clients_) t.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1, port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> clients_;  // touched by the acceptor only until it ends
};

std::string RandomBytes(size_t n) {
  std::mt19937 gen(13);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

constexpr milliseconds kRoundTrip(40);

struct Mode {
  const char* name;
  bool connect;
};

class RelayModes : public ::testing::TestWithParam<Mode> {};

TEST_P(RelayModes, PassesBytesUnchangedAfterARoundTripAndEndsWithThePeer) {
  EchoServer echo;
  Options o;
  o.round_trip = kRoundTrip;
  if (!GetParam().connect) o.forward_port = echo.port();
  std::unique_ptr<Relay> r;
  ASSERT_FALSE(Relay::Start(o, &r));

  int fd = Connect(r->port());
  ASSERT_GE(fd, 0);
  if (GetParam().connect) {
    auto t0 = std::chrono::steady_clock::now();
    SendAll(fd,
            "CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string reply = Receive(fd, 39);
    EXPECT_EQ(reply, "HTTP/1.1 200 Connection established\r\n\r\n");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, kRoundTrip);
  }

  auto t0 = std::chrono::steady_clock::now();
  SendAll(fd, "ping");
  EXPECT_EQ(Receive(fd, 4), "ping");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, kRoundTrip);

  // Large enough to be read and written in many chunks, and queued in both
  // directions at once.
  std::string payload = RandomBytes(3 << 20);
  std::string echoed;
  std::thread reader([&] { echoed = Receive(fd); });
  SendAll(fd, payload);
  shutdown(fd, SHUT_WR);  // the echo server sees the end, closes, and so must the relay
  reader.join();
  EXPECT_TRUE(echoed == payload) << echoed.size() << " of " << payload.size() << " bytes";
  close(fd);

  r->Stop();
  EXPECT_EQ(r->stats().connections, 1u);
  EXPECT_EQ(r->stats().refused, 0u);
}

INSTANTIATE_TEST_SUITE_P(Both, RelayModes,
                         ::testing::Values(Mode{"Connect", true}, Mode{"Forward", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RelayConnect, RefusesWhatIsNotALoopbackTunnel) {
  EchoServer echo;
  int closed_port;
  {
    EchoServer gone;
    closed_port = gone.port();
  }
  struct Case {
    std::string request;
    std::string status_line;
  } cases[] = {
      {"CONNECT example.com:443 HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Forbidden"},
      {"CONNECT 10.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 403 Forbidden"},
      {"CONNECT 127.0.0.1:0 HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Forbidden"},
      {"CONNECT 127.0.0.1 HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Forbidden"},
      {"GET http://127.0.0.1:" + std::to_string(echo.port()) + "/ HTTP/1.1\r\n\r\n",
       "HTTP/1.1 403 Forbidden"},
      {"CONNECT 127.0.0.1:" + std::to_string(closed_port) + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 502 Bad Gateway"},
  };
  Options o;
  o.round_trip = milliseconds(2);
  std::unique_ptr<Relay> r;
  ASSERT_FALSE(Relay::Start(o, &r));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    int fd = Connect(r->port());
    ASSERT_GE(fd, 0);
    SendAll(fd, c.request);
    std::string reply = Receive(fd);  // the relay closes after its answer
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), c.status_line);
    close(fd);
  }
  r->Stop();
  EXPECT_EQ(r->stats().connections, 0u);
  EXPECT_EQ(r->stats().refused, std::size(cases));
}

TEST(RelayLimit, ClosesConnectionsBeyondTheLimitUnread) {
  EchoServer echo;
  Options o;
  o.forward_port = echo.port();
  o.max_connections = 1;
  std::unique_ptr<Relay> r;
  ASSERT_FALSE(Relay::Start(o, &r));
  int first = Connect(r->port());
  SendAll(first, "a");
  ASSERT_EQ(Receive(first, 1), "a");  // the first session is open now

  int second = Connect(r->port());
  ASSERT_GE(second, 0);
  EXPECT_EQ(Receive(second), "");  // closed without an answer
  close(second);

  SendAll(first, "b");  // the first one still works
  EXPECT_EQ(Receive(first, 1), "b");
  close(first);
  r->Stop();
  EXPECT_EQ(r->stats().connections, 1u);
  EXPECT_EQ(r->stats().refused, 1u);
}

}  // namespace
}  // namespace relay
