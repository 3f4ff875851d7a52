// Each connection is a Session with four threads: for each direction a
// reader that stamps every chunk with the time it is due on the other side,
// and a writer that sleeps until then and sends it. Blocking sockets and
// threads keep the timing plain; a few hundred threads are nothing next to
// what the relay is for (benchmarks with up to 64 connections). Any read or
// write failure cuts both sockets, which ends every thread of the session;
// an orderly end of one direction is passed on as a half close.
#include "tools/relay/relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "util/format.h"

namespace relay {

namespace {

constexpr size_t kChunkSize = 64 << 10;
constexpr size_t kMaxConnectHead = 8 << 10;
constexpr int kConnectHeadTimeoutSeconds = 10;

void NoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Connects to a loopback address; -1 on failure.
int ConnectLoopback(int family, int port) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  if (family == AF_INET6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    close(fd);
    return -1;
  }
  NoDelay(fd);
  return fd;
}

// Reads "CONNECT host:port HTTP/1.x" and gives the loopback family and port
// it names; false for anything else or a host that is not loopback.
bool ParseConnect(std::string_view head, int* family, int* port) {
  size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  if (line.substr(0, 8) != "CONNECT ") return false;
  line.remove_prefix(8);
  size_t blank = line.find(' ');
  if (blank == std::string_view::npos || line.substr(blank + 1, 7) != "HTTP/1.") return false;
  std::string_view target = line.substr(0, blank);
  size_t colon = target.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = target.substr(0, colon), port_text = target.substr(colon + 1);
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), *port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || *port < 1 || *port > 65535)
    return false;
  if (host == "127.0.0.1" || host == "localhost") {
    *family = AF_INET;
    return true;
  }
  if (host == "[::1]") {
    *family = AF_INET6;
    return true;
  }
  return false;
}

// One direction of a session: chunks read from `from` reach `to` `delay`
// after they were read.
class DelayedPipe {
 public:
  using Clock = std::chrono::steady_clock;

  DelayedPipe(int from, int to, std::chrono::microseconds delay, std::function<void()> cut)
      : from_(from), to_(to), delay_(delay), cut_(std::move(cut)) {}

  // Queues bytes that were read before the pipe started.
  void Preload(std::string bytes) {
    if (!bytes.empty()) Push(Chunk{Clock::now() + delay_, std::move(bytes), false});
  }

  void ReadLoop() {
    std::string buf(kChunkSize, '\0');
    for (;;) {
      ssize_t n = recv(from_, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        Fail();
        return;
      }
      Chunk c{Clock::now() + delay_, buf.substr(0, static_cast<size_t>(n)), n == 0};
      {
        std::unique_lock<std::mutex> lock(mu_);
        room_.wait(lock, [&] { return failed_ || queued_ < kMaxQueuedBytes; });
        if (failed_) return;
      }
      Push(std::move(c));
      if (n == 0) return;
    }
  }

  void WriteLoop() {
    for (;;) {
      Chunk c;
      {
        std::unique_lock<std::mutex> lock(mu_);
        ready_.wait(lock, [&] { return failed_ || !chunks_.empty(); });
        if (failed_) return;
        c = std::move(chunks_.front());
        chunks_.pop_front();
        queued_ -= c.bytes.size();
      }
      room_.notify_one();
      std::this_thread::sleep_until(c.due);
      if (c.eof) {
        shutdown(to_, SHUT_WR);
        return;
      }
      if (!SendAll(to_, c.bytes)) {
        Fail();
        return;
      }
    }
  }

  // Wakes both loops for good; the sockets are cut by the session.
  void Abort() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      failed_ = true;
    }
    ready_.notify_all();
    room_.notify_all();
  }

 private:
  struct Chunk {
    Clock::time_point due;
    std::string bytes;
    bool eof = false;
  };

  void Push(Chunk c) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      queued_ += c.bytes.size();
      chunks_.push_back(std::move(c));
    }
    ready_.notify_one();
  }

  void Fail() {
    Abort();
    cut_();
  }

  int from_, to_;
  std::chrono::microseconds delay_;
  std::function<void()> cut_;
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::deque<Chunk> chunks_;
  size_t queued_ = 0;
  bool failed_ = false;
};

}  // namespace

class Session {
 public:
  Session(int client_fd, const Options& options, std::atomic<uint64_t>* connections,
          std::atomic<uint64_t>* refused)
      : client_fd_(client_fd), options_(options), connections_(connections), refused_(refused) {
    thread_ = std::thread([this] {
      Run();
      done_.store(true);
    });
  }

  ~Session() {
    Cut();
    if (thread_.joinable()) thread_.join();
    close(client_fd_);
    if (server_fd_ >= 0) close(server_fd_);
  }

  bool done() const { return done_.load(); }

  // Shuts both sockets down: every blocked read and write of the session
  // returns, and its threads end.
  void Cut() {
    std::lock_guard<std::mutex> lock(fd_mu_);
    cut_ = true;
    shutdown(client_fd_, SHUT_RDWR);
    if (server_fd_ >= 0) shutdown(server_fd_, SHUT_RDWR);
  }

 private:
  void Run() {
    std::string early;
    if (!Open(&early)) {
      refused_->fetch_add(1);
      Cut();  // the client sees the end now, not when the session is reaped
      return;
    }
    connections_->fetch_add(1);
    std::chrono::microseconds half = options_.round_trip / 2;
    DelayedPipe up(client_fd_, server_fd_, half, [this] { CutAll(); });
    DelayedPipe down(server_fd_, client_fd_, half, [this] { CutAll(); });
    {
      std::lock_guard<std::mutex> lock(fd_mu_);
      up_ = &up;
      down_ = &down;
    }
    up.Preload(std::move(early));
    std::thread threads[] = {
        std::thread([&] { up.ReadLoop(); }), std::thread([&] { up.WriteLoop(); }),
        std::thread([&] { down.ReadLoop(); }), std::thread([&] { down.WriteLoop(); })};
    for (std::thread& t : threads) t.join();
    std::lock_guard<std::mutex> lock(fd_mu_);
    up_ = down_ = nullptr;
  }

  void CutAll() {
    std::lock_guard<std::mutex> lock(fd_mu_);
    shutdown(client_fd_, SHUT_RDWR);
    if (server_fd_ >= 0) shutdown(server_fd_, SHUT_RDWR);
    if (up_) up_->Abort();
    if (down_) down_->Abort();
  }

  // Opens the server side: the fixed port when forwarding, else the target
  // of the client's CONNECT request. Bytes the client sent after its request
  // head go to `early`.
  bool Open(std::string* early) {
    NoDelay(client_fd_);
    int family = AF_INET, port = options_.forward_port;
    if (options_.forward_port == 0) {
      std::string head;
      if (!ReadConnectHead(&head, early)) return false;
      if (!ParseConnect(head, &family, &port)) {
        SendAll(client_fd_,
                "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return false;
      }
    }
    int fd = ConnectLoopback(family, port);
    if (fd < 0) {
      if (options_.forward_port == 0)
        SendAll(client_fd_,
                "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return false;
    }
    {
      std::lock_guard<std::mutex> lock(fd_mu_);
      server_fd_ = fd;
      if (cut_) return false;
    }
    if (options_.forward_port == 0) {
      // Opening a connection to a distant server takes one round trip.
      std::this_thread::sleep_for(options_.round_trip);
      if (!SendAll(client_fd_, "HTTP/1.1 200 Connection established\r\n\r\n")) return false;
    }
    return true;
  }

  bool ReadConnectHead(std::string* head, std::string* early) const {
    timeval limit{kConnectHeadTimeoutSeconds, 0};
    setsockopt(client_fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buf[1024];
    size_t end;
    while ((end = head->find("\r\n\r\n")) == std::string::npos) {
      if (head->size() > kMaxConnectHead) return false;
      ssize_t n = recv(client_fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      head->append(buf, static_cast<size_t>(n));
    }
    *early = head->substr(end + 4);
    head->resize(end + 4);
    timeval none{0, 0};
    setsockopt(client_fd_, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    return true;
  }

  int client_fd_;
  int server_fd_ = -1;  // written under fd_mu_
  Options options_;
  std::atomic<uint64_t>* connections_;
  std::atomic<uint64_t>* refused_;
  std::mutex fd_mu_;
  bool cut_ = false;             // guarded by fd_mu_
  DelayedPipe* up_ = nullptr;    // guarded by fd_mu_
  DelayedPipe* down_ = nullptr;  // guarded by fd_mu_
  std::atomic<bool> done_{false};
  std::thread thread_;
};

util::Error Relay::Start(const Options& options, std::unique_ptr<Relay>* out) {
  if (options.round_trip.count() < 0)
    return util::Error::New("the round trip must not be negative");
  if (options.max_connections < 1)
    return util::Error::New("the connection limit must be at least 1");
  std::unique_ptr<Relay> r(new Relay());
  r->options_ = options;
  r->listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (r->listen_fd_ < 0) return util::Errorf("socket: %s", std::strerror(errno));
  int one = 1;
  setsockopt(r->listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(options.port));
  socklen_t len = sizeof a;
  if (bind(r->listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(r->listen_fd_, 128) != 0 ||
      getsockname(r->listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return util::Errorf("listen on 127.0.0.1:%d: %s", options.port, std::strerror(errno));
  r->port_ = ntohs(a.sin_port);
  Relay* self = r.get();
  r->acceptor_ = std::thread([self] { self->AcceptLoop(); });
  *out = std::move(r);
  return {};
}

Relay::~Relay() { Stop(); }

void Relay::AcceptLoop() {
  for (;;) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (stopping_.load()) {
      if (fd >= 0) close(fd);
      return;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors and the like: wait for sessions to end.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      Reap(false);
      continue;
    }
    Reap(false);
    std::lock_guard<std::mutex> lock(mu_);
    if (sessions_.size() >= static_cast<size_t>(options_.max_connections)) {
      refused_.fetch_add(1);
      close(fd);
      continue;
    }
    sessions_.push_back(std::make_unique<Session>(fd, options_, &connections_, &refused_));
  }
}

void Relay::Reap(bool all) {
  std::list<std::unique_ptr<Session>> ended;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      auto next = std::next(it);
      if (all || (*it)->done()) ended.splice(ended.end(), sessions_, it);
      it = next;
    }
  }
  // Destroying a session cuts it and joins its threads, outside the lock.
}

Stats Relay::stats() const { return Stats{connections_.load(), refused_.load()}; }

void Relay::Stop() {
  if (stopping_.exchange(true)) return;
  if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
  Reap(true);
}

}  // namespace relay
