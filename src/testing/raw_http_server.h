// A bare HTTP/1.1 server on 127.0.0.1 for tests that check what a client puts
// on the wire, in order: every request is recorded exactly as it came (the
// request line, then every header line in the order sent, names as written),
// and is answered with one fixed reply on a connection closed after it.
//
//   testsupport::RawHttpServer server(200, "application/json", "{}");
//   ASSERT_FALSE(server.Start());
//   ... request server.base_url() + "/api/x" ...
//   server.last_request().HeaderValues("Accept")   // in the order sent
//
// LoopbackServer is the one to use otherwise: its server library keeps the
// values of one header name in arrival order on some versions and not on
// others. Plain HTTP only; one connection is served at a time, and a client
// that sends nothing is dropped after a few seconds, so no test can hang on it.
#ifndef QSR_TESTING_RAW_HTTP_SERVER_H_
#define QSR_TESTING_RAW_HTTP_SERVER_H_

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/loopback_server.h"
#include "util/error.h"

namespace testsupport {

class RawHttpServer {
 public:
  RawHttpServer(int status, std::string content_type, std::string body);
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  // Binds a free port on 127.0.0.1 and starts serving.
  util::Error Start();
  void Stop();

  // "http://127.0.0.1:PORT", without a trailing slash.
  std::string base_url() const;
  size_t request_count() const;
  // The last request received; aborts when there is none. `remote` is left
  // empty, `body` holds the bytes after the head (Content-Length only).
  RecordedRequest last_request() const;

 private:
  void Serve();
  void ServeOne(int fd);

  int status_;
  std::string content_type_;
  std::string body_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;

  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace testsupport

#endif  // QSR_TESTING_RAW_HTTP_SERVER_H_
