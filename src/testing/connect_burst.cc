// Non-blocking connects, then one poll() loop over the pending ones until
// each has finished or the limit has passed; the sockets are made blocking
// again for the requests, with receive timeouts as the bound of each read.
#include "testing/connect_burst.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace testsupport {

// `fds` is public, so code that closes a socket itself must set its entry to a negative number;
// otherwise the descriptor is closed twice, and by then the number may belong to something else.
Burst::~Burst() {
  for (int fd : fds)
    if (fd >= 0) close(fd);
}

Burst::Burst(Burst&& other) noexcept
    : fds(std::move(other.fds)), connected(other.connected), failed(other.failed) {
  // The source must hold no descriptors, or its destructor would close the sockets this object now
  // owns.
  other.fds.clear();
}

Burst ConnectBurst(int port, int count, std::chrono::milliseconds limit) {
  Burst burst;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  std::vector<pollfd> pending;
  for (int i = 0; i < count; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      // No entry is added to `fds` here, so the list can be shorter than `count`.
      ++burst.failed;
      continue;
    }
    burst.fds.push_back(fd);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      ++burst.connected;
    } else if (errno == EINPROGRESS) {
      // The handshake is still running; POLLOUT is reported once it has succeeded or failed.
      pending.push_back({fd, POLLOUT, 0});
    } else {
      ++burst.failed;
    }
  }
  // One deadline covers all pending sockets, and each poll gets only the time left. Attempts still
  // pending at the end are in neither counter, so `connected` plus `failed` can be less than
  // `count`.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pending.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    int n = poll(pending.data(), pending.size(), static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) break;
    std::vector<pollfd> still;
    for (const pollfd& p : pending) {
      if (p.revents == 0) {
        // Nothing has happened on this socket yet, as after an interrupted poll, so it goes into
        // the next round.
        still.push_back({p.fd, POLLOUT, 0});
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      // Readiness alone does not tell success from refusal; SO_ERROR holds the result of the
      // connect, with 0 for success.
      getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err == 0) {
        ++burst.connected;
      } else {
        ++burst.failed;
      }
    }
    pending = std::move(still);
  }
  for (int fd : burst.fds) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return burst;
}

int Burst::Ask(const std::string& request, const std::string& prefix,
               std::chrono::milliseconds limit) const {
  // Splits the limit into seconds and microseconds: 1500 ms gives 1 and 500000. A limit of zero
  // would switch the timeouts off, so reads could block without end.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
  // Every request goes out before the first answer is read, so the server has them all at hand
  // together. MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
  // that would end the process.
  for (int fd : fds) {
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  }
  int answered = 0;
  // Sockets are read one after another, and the timeout applies to each recv, so the whole call
  // can last much longer than `limit`. End of stream, timeout and error all end a read; what
  // arrived before still counts if it starts with `prefix`.
  for (int fd : fds) {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
    if (got.compare(0, prefix.size(), prefix) == 0) ++answered;
  }
  return answered;
}

}  // namespace testsupport
