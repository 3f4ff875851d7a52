// The socket work the bare HTTP servers share (raw_http_server.h,
// scripted_http_server.h): the loop that accepts connections, the reads of
// a request's head and body off one, and whole writes. Every wait is a poll
// of a few dozen milliseconds, so a set `stop` ends any of them promptly.
#ifndef QSR_TESTING_BARE_HTTP_H_
#define QSR_TESTING_BARE_HTTP_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace testsupport {

// How long a read waits for a byte before it gives up; none: until `stop`.
using Silence = std::optional<std::chrono::milliseconds>;

// Accepts connections on `listen_fd` until `stop` is set, handing each
// (close-on-exec) to `on_connection`, which then owns the descriptor.
void AcceptUntil(int listen_fd, const std::atomic<bool>& stop,
                 const std::function<void(int fd)>& on_connection);

// Reads onto `*buf` until it holds a whole request head: gives where the
// blank line that ends the head starts, or nothing when the peer ends, a
// read fails, `stop` is set, `silence` passes without a byte or the head
// grows past 64 KiB.
std::optional<size_t> ReadHead(int fd, std::string* buf, const std::atomic<bool>& stop,
                               Silence silence);

// Reads onto `*buf` until it holds `size` bytes or reading ends as above.
void ReadUpTo(int fd, std::string* buf, size_t size, const std::atomic<bool>& stop,
              Silence silence);

// Writes all of `data`, or as much as the peer takes before it goes away
// (never a SIGPIPE).
void WriteAll(int fd, std::string_view data);

}  // namespace testsupport

#endif  // QSR_TESTING_BARE_HTTP_H_
