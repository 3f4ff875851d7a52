#include "testing/bare_http.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace testsupport {
namespace {

constexpr int kPollMs = 50;
constexpr size_t kMaxHead = 64 << 10;

// Reads what is there onto *buf; false at the end, on an error, once `stop`
// is set or after `silence` without a byte.
bool ReadSome(int fd, std::string* buf, const std::atomic<bool>& stop, Silence silence) {
  const auto since = std::chrono::steady_clock::now();
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, kPollMs);
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) {
      if (silence && std::chrono::steady_clock::now() - since >= *silence) return false;
      continue;
    }
    char chunk[4096];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf->append(chunk, static_cast<size_t>(n));
    return true;
  }
  return false;
}

}  // namespace

void AcceptUntil(int listen_fd, const std::atomic<bool>& stop,
                 const std::function<void(int fd)>& on_connection) {
  while (!stop) {
    pollfd p{listen_fd, POLLIN, 0};
    if (poll(&p, 1, kPollMs) <= 0) continue;
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    on_connection(fd);
  }
}

std::optional<size_t> ReadHead(int fd, std::string* buf, const std::atomic<bool>& stop,
                               Silence silence) {
  size_t end;
  while ((end = buf->find("\r\n\r\n")) == std::string::npos) {
    if (buf->size() > kMaxHead || !ReadSome(fd, buf, stop, silence)) return std::nullopt;
  }
  return end;
}

void ReadUpTo(int fd, std::string* buf, size_t size, const std::atomic<bool>& stop,
              Silence silence) {
  while (buf->size() < size && ReadSome(fd, buf, stop, silence)) {
  }
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace testsupport
