// A burst of client connections to a loopback server, for tests of how many
// connection attempts a server takes at once.
//
//   testsupport::Burst burst = testsupport::ConnectBurst(port, 256, 900ms);
//   EXPECT_EQ(burst.connected, 256);
//   EXPECT_EQ(burst.Ask("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
//                       "HTTP/1.1 200", 5s), 256);
//
// All the connect() calls are made before any wait, the way a client with
// many requests in flight opens its connections. An attempt the server's
// accept queue has no room for is dropped by the kernel and retried only a
// second later, so with a limit under a second `connected` counts exactly
// the attempts that were not dropped.
#ifndef QSR_TESTING_CONNECT_BURST_H_
#define QSR_TESTING_CONNECT_BURST_H_

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

class Burst {
 public:
  Burst() = default;
  ~Burst();
  Burst(Burst&& other) noexcept;
  Burst& operator=(Burst&&) = delete;
  Burst(const Burst&) = delete;
  Burst& operator=(const Burst&) = delete;

  // Sends `request` on every connection, then reads each answer until the
  // server closes the connection or `limit` passes without data; returns how
  // many answers start with `prefix`.
  int Ask(const std::string& request, const std::string& prefix,
          std::chrono::milliseconds limit) const;

  std::vector<int> fds;  // every socket opened, closed by the destructor
  int connected = 0;     // handshakes completed within the limit
  int failed = 0;        // attempts refused or reset
};

// Opens `count` connections to 127.0.0.1:`port` at once and waits up to
// `limit` for their handshakes.
Burst ConnectBurst(int port, int count, std::chrono::milliseconds limit);

}  // namespace testsupport

#endif  // QSR_TESTING_CONNECT_BURST_H_
