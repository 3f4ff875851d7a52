// Binding an httplib server on loopback with a deep accept queue.
//
// The packaged server library listens with a backlog of 5, fixed when it was
// compiled. A client that opens a few dozen connections at once (one per
// request in flight over HTTP/1.1) overflows that queue, and the kernel drops
// the connection attempts beyond it: each waits for a SYN retransmission,
// one second and more, which distorts any measurement of parallel clients.
// BindLoopback binds through the library as usual, keeps hold of the
// listening socket through its socket-options hook, and raises the backlog
// with a second listen() (Linux applies the new value to a listening socket).
//
//   httplib::Server http;
//   testsupport::BoundSocket bound;
//   if (util::Error err = testsupport::BindLoopback(&http, 0, &bound)) ...
//   std::thread([&] { http.listen_after_bind(); });
#ifndef QSR_TESTING_LISTEN_BACKLOG_H_
#define QSR_TESTING_LISTEN_BACKLOG_H_

#include <httplib.h>

#include "util/error.h"

namespace testsupport {

// The accept queue asked for: a burst of several hundred connections fits.
// The kernel caps it at net.core.somaxconn (4096 on current kernels).
inline constexpr int kListenBacklog = 1024;

struct BoundSocket {
  int port = 0;
  int fd = -1;  // the listening socket; the server owns and closes it
};

// Binds `server` to 127.0.0.1:`port` (0: a free port) and raises its listen
// backlog to kListenBacklog. The server's socket options stay the library's
// defaults. Serve with server->listen_after_bind().
util::Error BindLoopback(httplib::Server* server, int port, BoundSocket* out);

// What the kernel reports for a listening socket: the backlog it applies and
// the connections waiting in its accept queue now (-1 when unknown).
struct AcceptQueue {
  int backlog = -1;
  int waiting = -1;
};
AcceptQueue AcceptQueueOf(int listen_fd);

}  // namespace testsupport

#endif  // QSR_TESTING_LISTEN_BACKLOG_H_
