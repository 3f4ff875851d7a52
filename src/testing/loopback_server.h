// A real HTTP or HTTPS server on 127.0.0.1 for tests, on a free port, served
// from background threads (cpp-httplib).
//
//   testsupport::LoopbackServer server(testsupport::LoopbackServer::Scheme::kHttps);
//   server.Get("/api/x", [](const httplib::Request&, httplib::Response& res) {
//     res.set_content("{}", "application/json");
//   });
//   ASSERT_FALSE(server.Start());
//   // trust it: TransportOptions::CAFile (or RunConfig::ca_file) = ca_file()
//   ... request server.base_url() + "/api/x" ...
//
// Handlers are registered before Start. Every request that reaches the
// server is recorded (also those no handler matches, which get 404) before
// its handler runs, so a test that has its answer can inspect the record.
// Keep-alive is unlimited, so one client connection can carry any number of
// requests. The HTTPS server uses a fresh self-signed certificate valid for
// 127.0.0.1, ::1 and localhost. Stop() (also run by the destructor) waits
// for the server threads to end.
#ifndef QSR_TESTING_LOOPBACK_SERVER_H_
#define QSR_TESTING_LOOPBACK_SERVER_H_

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#include "testing/temp_dir.h"
#include "util/error.h"

namespace testsupport {

struct RecordedRequest {
  std::string method;
  std::string target;   // the request target as sent: raw path and query
  std::string path;     // raw path (target before "?"), not percent-decoded
  std::string query;    // raw query (target after "?"), empty when none
  std::string version;  // "HTTP/1.1"
  // Header lines in the order the server library keeps them, which is not
  // the order sent: names may be sorted or hashed, and lines of one name keep
  // their order on some library versions only. RawHttpServer keeps the order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;    // after transfer decoding (chunks joined)
  std::string remote;  // "addr:port" of the client's connection

  // Values of the header `name` (case-insensitive), in the order of `headers`.
  std::vector<std::string> HeaderValues(std::string_view name) const;
  // The first value, or empty.
  std::string HeaderValue(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

class LoopbackServer {
 public:
  enum class Scheme { kHttp, kHttps };
  using Handler = httplib::Server::Handler;

  explicit LoopbackServer(Scheme scheme = Scheme::kHttp);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Route registration (patterns are regular expressions over the path).
  void Get(const std::string& pattern, Handler handler);
  void Post(const std::string& pattern, Handler handler);
  void Put(const std::string& pattern, Handler handler);
  void Patch(const std::string& pattern, Handler handler);
  void Delete(const std::string& pattern, Handler handler);
  // The same handler for every method.
  void Any(const std::string& pattern, Handler handler);

  // The underlying server, for settings not covered here.
  httplib::Server& http() { return *server_; }

  // Binds a free port on 127.0.0.1, starts serving and waits until it runs.
  util::Error Start();
  void Stop();

  int port() const { return port_; }
  std::string scheme() const { return scheme_ == Scheme::kHttps ? "https" : "http"; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", without a trailing slash.
  std::string base_url() const;
  // The certificate to trust (PEM file) for HTTPS; empty for HTTP.
  const std::string& ca_file() const { return cert_path_; }

  size_t request_count() const;
  // Distinct client connections (remote address and port) seen so far.
  size_t connection_count() const;
  std::vector<RecordedRequest> requests() const;
  // The last request received; aborts when there is none.
  RecordedRequest last_request() const;
  void ClearRecords();
  // Orders what the calling thread wrote so far before every handler run
  // from now on, and every handler run that ended before after it. The
  // requests and answers on the socket order them already, but a thread
  // checker does not count a socket as synchronisation: a test that sets
  // the answers its handlers read calls this before the requests go, and
  // again before it changes them.
  void Publish();

 private:
  Handler Recording(Handler handler);
  void Record(const httplib::Request& req);

  Scheme scheme_;
  TempDir dir_;
  std::string cert_path_;
  std::string key_path_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  bool started_ = false;

  mutable std::mutex mu_;
  std::mutex published_;  // taken by Publish, and before and after each handler
  std::vector<RecordedRequest> requests_;
  std::set<std::string> connections_;
};

}  // namespace testsupport

#endif  // QSR_TESTING_LOOPBACK_SERVER_H_
