// One thread accepts (bare_http.h); each connection gets a thread that
// reads a request, runs the script and writes its reply, until the script
// ends the connection or the client does. Every wait is a poll with a time
// limit, so Stop() ends the threads promptly.
#include "testing/scripted_http_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "testing/bare_http.h"
#include "testing/loopback_socket.h"
#include "util/format.h"
#include "util/strings.h"

namespace testsupport {
namespace {

// The request line's method and path, and the Content-Length of the head.
ScriptedRequest ParseHead(std::string_view head, size_t* content_length) {
  ScriptedRequest r;
  r.head = std::string(head);
  std::string_view line = head.substr(0, head.find("\r\n"));
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  if (sp1 != std::string_view::npos && sp2 > sp1) {
    r.method = std::string(line.substr(0, sp1));
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    r.path = std::string(target.substr(0, target.find('?')));
  }
  *content_length = 0;
  // `at` stands on the line break before each header line. For "GET / HTTP/1.1\r\nContent-Length:
  // 4" it is 14, the header starts at 16, and with no further break it runs to the end of the
  // head. If the header is repeated, the last one counts; a value that is not a number gives 0.
  for (size_t at = head.find("\r\n"); at != std::string_view::npos;) {
    size_t next = head.find("\r\n", at + 2);
    std::string_view h = head.substr(at + 2, next == std::string_view::npos ? next : next - at - 2);
    size_t colon = h.find(':');
    if (colon != std::string_view::npos &&
        util::EqualFoldAscii(util::Trim(h.substr(0, colon), " \t"), "Content-Length"))
      *content_length = std::strtoull(std::string(h.substr(colon + 1)).c_str(), nullptr, 10);
    at = next;
  }
  return r;
}

}  // namespace

// Sends no Connection header, since HTTP/1.1 connections persist by default; Content-Length tells
// the client where the body ends.
std::string Answer(int status, std::string_view content_type, std::string_view body) {
  return util::Sprintf("HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n%s", status,
                       status == 200 ? "OK" : "Status", content_type, body.size(), body);
}

ScriptedHttpServer::ScriptedHttpServer(Script script) : script_(std::move(script)) {}

ScriptedHttpServer::~ScriptedHttpServer() { Stop(); }

util::Error ScriptedHttpServer::Start() {
  listen_fd_ = ListenOnLoopback(64, &port_);
  if (listen_fd_ < 0) return util::Errorf("listen on 127.0.0.1: %s", std::strerror(errno));
  acceptor_ = std::thread([this] { Accept(); });
  return {};
}

void ScriptedHttpServer::Stop() {
  stop_ = true;
  // The acceptor goes first: it is what adds to workers_, so after this join the list is final.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Workers take mu_ to count their requests, so joining them while holding it could deadlock.
    // They are moved out under the lock and joined without it.
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
}

std::string ScriptedHttpServer::base_url() const {
  return util::Sprintf("http://127.0.0.1:%d", port_);
}

size_t ScriptedHttpServer::request_count(std::string_view path) const {
  std::lock_guard<std::mutex> lock(mu_);
  // The map's transparent comparison takes the string_view directly. Paths are stored without
  // their query, and an unknown one gives 0 without being added.
  auto it = per_path_.find(path);
  return it == per_path_.end() ? 0 : it->second;
}

size_t ScriptedHttpServer::request_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

size_t ScriptedHttpServer::connection_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_;
}

void ScriptedHttpServer::Accept() {
  AcceptUntil(listen_fd_, stop_, [this](int fd) {
    // Held while the thread is added, so the connection is counted before its worker can count a
    // request.
    std::lock_guard<std::mutex> lock(mu_);
    ++connections_;
    workers_.emplace_back([this, fd] { Serve(fd); });
  });
}

void ScriptedHttpServer::Serve(int fd) {
  std::string in;
  End end = End::kKeepOpen;
  while (end == End::kKeepOpen) {
    // With no silence limit, an idle kept-open connection lasts until the client ends it or Stop()
    // is called. `in` lives across rounds because it may already hold the start of the next
    // request.
    std::optional<size_t> head_end = ReadHead(fd, &in, stop_, std::nullopt);
    if (!head_end) {
      close(fd);
      return;
    }
    size_t length = 0;
    ScriptedRequest r = ParseHead(std::string_view(in).substr(0, *head_end), &length);
    in.erase(0, *head_end + 4);
    ReadUpTo(fd, &in, length, stop_, std::nullopt);
    // Drops just this request's body: with length 4, "bodyGET /" leaves "GET /" for the next
    // round. The min covers a client that ended before sending all of it; the script still runs
    // then.
    in.erase(0, std::min(length, in.size()));
    {
      // Counted before the script runs, so requests whose reply is empty or a reset are included.
      std::lock_guard<std::mutex> lock(mu_);
      ++requests_;
      ++per_path_[r.path];
    }
    // Called without the lock, so a script may read the counters. Connections run in parallel, so
    // state the script shares between calls needs its own synchronisation.
    ScriptedReply reply = script_(r);
    WriteAll(fd, reply.bytes);
    end = reply.end;
  }
  if (end == End::kReset) {
    // A close with unread or unsent bytes discarded: the peer gets a reset.
    linger off{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
  }
  close(fd);
}

}  // namespace testsupport
