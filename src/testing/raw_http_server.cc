// One thread accepts and serves connections one after another (bare_http.h).
// Every wait on a socket is a poll with a time limit, so Stop() ends the
// thread promptly and a silent client cannot hold it.
#include "testing/raw_http_server.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "testing/bare_http.h"
#include "testing/loopback_socket.h"
#include "util/format.h"
#include "util/strings.h"

namespace testsupport {
namespace {

// A client silent for this long is dropped.
constexpr std::chrono::milliseconds kSilence{5000};
// Caps the body length ServeOne waits for at 1 MiB, whatever Content-Length announces.
constexpr size_t kMaxBody = 1 << 20;

// The request head `head` (without its closing blank line) as a record.
RecordedRequest ParseHead(std::string_view head) {
  RecordedRequest r;
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  // In "GET /a?b=1 HTTP/1.1" the outer spaces are at 3 and 10, so the target is the 6 characters
  // from 4, split below into path "/a" and query "b=1". With fewer than two spaces method, target
  // and version stay empty, and so do path and query.
  if (sp1 != std::string_view::npos && sp2 > sp1) {
    r.method = std::string(line.substr(0, sp1));
    r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    r.version = std::string(line.substr(sp2 + 1));
  }
  size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  while (!head.empty()) {
    eol = head.find("\r\n");
    line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    size_t colon = line.find(':');
    // A line without a colon is dropped and parsing goes on with the next one.
    if (colon == std::string_view::npos) continue;
    r.headers.emplace_back(std::string(line.substr(0, colon)),
                           std::string(util::Trim(line.substr(colon + 1), " \t")));
  }
  return r;
}

}  // namespace

RawHttpServer::RawHttpServer(int status, std::string content_type, std::string body)
    : status_(status), content_type_(std::move(content_type)), body_(std::move(body)) {}

RawHttpServer::~RawHttpServer() { Stop(); }

util::Error RawHttpServer::Start() {
  listen_fd_ = ListenOnLoopback(16, &port_);
  // Relies on ListenOnLoopback keeping the errno of the call that failed. No thread is started
  // then, so Stop() has nothing to join.
  if (listen_fd_ < 0) return util::Errorf("listen on 127.0.0.1: %s", std::strerror(errno));
  thread_ = std::thread([this] { Serve(); });
  return {};
}

void RawHttpServer::Stop() {
  // The thread must have ended before the listener is closed, as it still uses that descriptor. A
  // second call, such as the destructor's after an explicit Stop(), finds nothing to join and -1
  // here, and does nothing.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
}

std::string RawHttpServer::base_url() const { return util::Sprintf("http://127.0.0.1:%d", port_); }

size_t RawHttpServer::request_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

RecordedRequest RawHttpServer::last_request() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (requests_.empty()) {
    std::fprintf(stderr, "RawHttpServer: no request was received\n");
    std::abort();
  }
  // Returned as a copy made under the lock, so it stays valid when the server thread appends more
  // records.
  return requests_.back();
}

void RawHttpServer::Serve() {
  // ServeOne runs on the accepting thread, so further clients wait in the listen queue until it
  // returns. Closing here covers its early return too.
  AcceptUntil(listen_fd_, stop_, [this](int fd) {
    ServeOne(fd);
    close(fd);
  });
}

void RawHttpServer::ServeOne(int fd) {
  std::string in;
  std::optional<size_t> end = ReadHead(fd, &in, stop_, kSilence);
  // No complete head came, so nothing is recorded or answered.
  if (!end) return;
  RecordedRequest r = ParseHead(std::string_view(in).substr(0, *end));
  size_t want = 0;
  std::string length = r.HeaderValue("Content-Length");
  if (!length.empty())
    want = std::min<size_t>(std::strtoull(length.c_str(), nullptr, 10), kMaxBody);
  // *end is the offset of the "\r\n\r\n" that closes the head, hence the 4. Body bytes that
  // arrived along with the head are kept, and ReadUpTo fetches the rest.
  r.body = in.substr(*end + 4);
  ReadUpTo(fd, &r.body, want, stop_, kSilence);
  {
    // Recorded before the reply is written, so a client that has its answer finds its request
    // here. The lock is released before the socket writes.
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(std::move(r));
  }
  WriteAll(fd,
           util::Sprintf("HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n"
                         "Connection: close\r\n\r\n",
                         status_, status_ == 200 ? "OK" : "Status", content_type_, body_.size()));
  WriteAll(fd, body_);
}

}  // namespace testsupport
