// A bare HTTP/1.1 server on 127.0.0.1 for faults a server library will not
// make: each connection is served on a thread of its own and kept open
// across requests, and each request is answered with the bytes a test's
// script gives for it, after which the connection stays open, is closed,
// or is reset.
//
//   testsupport::ScriptedHttpServer server([](const testsupport::ScriptedRequest& r) {
//     if (r.path == "/drop") return testsupport::ScriptedReply{"", testsupport::End::kClose};
//     return testsupport::ScriptedReply{testsupport::Answer(200, "text/plain", "ok")};
//   });
//   ASSERT_FALSE(server.Start());
//   ... request server.base_url() + "/drop" ...
//   server.request_count("/drop")   // how often it came
//
// Plain HTTP only; a request head is read whole before the script runs,
// and a body only as far as its Content-Length says. Stop() (also run by
// the destructor) closes every connection and waits for the threads.
#ifndef QSR_TESTING_SCRIPTED_HTTP_SERVER_H_
#define QSR_TESTING_SCRIPTED_HTTP_SERVER_H_

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/error.h"

namespace testsupport {

struct ScriptedRequest {
  std::string method;
  std::string path;  // the request target before "?"
  std::string head;  // the request line and header lines as sent
};

// What becomes of the connection after the reply's bytes.
enum class End { kKeepOpen, kClose, kReset };

struct ScriptedReply {
  std::string bytes;
  End end = End::kKeepOpen;
};

// A whole answer with Content-Length (the connection kept open).
std::string Answer(int status, std::string_view content_type, std::string_view body);

class ScriptedHttpServer {
 public:
  using Script = std::function<ScriptedReply(const ScriptedRequest&)>;

  explicit ScriptedHttpServer(Script script);
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  // Binds a free port on 127.0.0.1 and starts serving.
  util::Error Start();
  void Stop();

  int port() const { return port_; }
  // "http://127.0.0.1:PORT", without a trailing slash.
  std::string base_url() const;
  // The requests received for `path`, and in all.
  size_t request_count(std::string_view path) const;
  size_t request_count() const;
  size_t connection_count() const;

 private:
  void Accept();
  void Serve(int fd);

  Script script_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::map<std::string, size_t, std::less<>> per_path_;
  size_t requests_ = 0;
  size_t connections_ = 0;
};

}  // namespace testsupport

#endif  // QSR_TESTING_SCRIPTED_HTTP_SERVER_H_
