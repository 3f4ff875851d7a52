// The library calls its socket-options hook on the server socket after
// creating it and before bind() and listen(), so the hook sees the very socket
// that ends up listening. The hook keeps the library's defaults (address
// reuse) and notes the descriptor; once the bind has succeeded the descriptor
// is checked against the bound port and listened on again with the deeper
// queue.
#include "testing/listen_backlog.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "util/format.h"

namespace testsupport {

namespace {

int LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET)
    return -1;
  return ntohs(a.sin_port);
}

}  // namespace

util::Error BindLoopback(httplib::Server* server, int port, BoundSocket* out) {
  auto seen = std::make_shared<int>(-1);
  server->set_socket_options([seen](socket_t sock) {
    httplib::default_socket_options(sock);
    *seen = sock;
  });
  int bound = port;
  if (port == 0) {
    bound = server->bind_to_any_port("127.0.0.1");
  } else if (!server->bind_to_port("127.0.0.1", port)) {
    bound = -1;
  }
  server->set_socket_options(httplib::default_socket_options);
  if (bound <= 0) {
    if (port == 0) return util::Error::New("bind 127.0.0.1 to a free port failed");
    return util::Errorf("bind 127.0.0.1:%d failed", port);
  }
  if (*seen < 0 || LocalPort(*seen) != bound)
    return util::Errorf("bind 127.0.0.1:%d: the listening socket was not seen", bound);
  if (listen(*seen, kListenBacklog) != 0)
    return util::Errorf("listen on 127.0.0.1:%d with a backlog of %d: %s", bound, kListenBacklog,
                        std::strerror(errno));
  out->port = bound;
  out->fd = *seen;
  return {};
}

AcceptQueue AcceptQueueOf(int listen_fd) {
  // For a listening socket the kernel reports the accept queue's limit in
  // tcpi_sacked and its current length in tcpi_unacked.
  tcp_info info{};
  socklen_t len = sizeof info;
  AcceptQueue q;
  if (getsockopt(listen_fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      info.tcpi_state != TCP_LISTEN)
    return q;
  q.backlog = static_cast<int>(info.tcpi_sacked);
  q.waiting = static_cast<int>(info.tcpi_unacked);
  return q;
}

}  // namespace testsupport
