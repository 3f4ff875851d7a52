// A delaying TCP relay on loopback, so tests and benchmarks can put a server
// a round trip away without a network emulator in the kernel.
//
// Every chunk read from one side is written to the other side half a round
// trip after it arrived, in each direction, so an exchange of one request and
// one answer costs one round trip however the bytes are split. Chunks are
// queued, not held one at a time: a long answer streams at the loopback's
// speed once its first chunk is through, as over a real link with a large
// window. Each direction queues at most kMaxQueuedBytes; beyond that the
// reader waits, so a fast sender cannot make the relay grow without end.
//
// Two modes:
//  - CONNECT proxy (the default): a client sends "CONNECT host:port HTTP/1.1"
//    and the relay opens that address, answering 200 one round trip later
//    (what opening a connection to a distant server costs). Only loopback
//    targets are allowed (127.0.0.1, ::1, localhost). Used through
//    https_proxy, the server keeps its own origin, so the absolute links in
//    its answers stay valid.
//  - Forwarding: every connection goes to one fixed loopback port.
//
// The relay listens on 127.0.0.1 only and holds at most `max_connections`
// connections at once; a connection beyond that is closed unread.
#ifndef QSR_TOOLS_RELAY_RELAY_H_
#define QSR_TOOLS_RELAY_RELAY_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "util/error.h"

namespace relay {

inline constexpr size_t kMaxQueuedBytes = 16 << 20;

struct Options {
  std::chrono::microseconds round_trip{0};
  int port = 0;          // where the relay listens on 127.0.0.1; 0: any free port
  int forward_port = 0;  // 0: CONNECT proxy; otherwise forward to 127.0.0.1:forward_port
  int max_connections = 256;
};

struct Stats {
  uint64_t connections = 0;  // relayed (CONNECT accepted, or forwarded)
  uint64_t refused = 0;      // over the limit, bad CONNECT, target not reachable
};

class Session;

class Relay {
 public:
  // Binds and starts accepting; once it returns, connections are served.
  static util::Error Start(const Options& options, std::unique_ptr<Relay>* out);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  int port() const { return port_; }
  Stats stats() const;

  // Stops accepting, cuts every open connection and waits for their threads;
  // safe to call twice.
  void Stop();

 private:
  Relay() = default;
  void AcceptLoop();
  void Reap(bool all);

  Options options_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> connections_{0};
  std::atomic<uint64_t> refused_{0};
  std::mutex mu_;
  std::list<std::unique_ptr<Session>> sessions_;  // guarded by mu_
};

}  // namespace relay

#endif  // QSR_TOOLS_RELAY_RELAY_H_
