// Plain TCP sockets on 127.0.0.1 for tests that hold a port or speak to a
// server byte by byte: a listener on a port the kernel picks, a port free
// for the moment, and a blocking connection to a port.
#ifndef QSR_TESTING_LOOPBACK_SOCKET_H_
#define QSR_TESTING_LOOPBACK_SOCKET_H_

namespace testsupport {

// A socket (close-on-exec) listening on 127.0.0.1 at a free port with an
// accept queue of `backlog`, without address reuse, so no other listener
// can take the port while it is open. Gives the descriptor, which the
// caller closes, and sets *port; -1 with errno set when it cannot be made.
int ListenOnLoopback(int backlog, int* port);

// A port on 127.0.0.1 that was free a moment ago, taken from a socket bound
// and closed again (0 when none could be had): nothing listens there until
// something else takes it.
int FreeLoopbackPort();

// A blocking TCP connection to 127.0.0.1:`port`: the descriptor, which the
// caller closes, or -1 with errno set.
int ConnectToLoopback(int port);

}  // namespace testsupport

#endif  // QSR_TESTING_LOOPBACK_SOCKET_H_
