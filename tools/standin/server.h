// The stand-in SCA server: serves a loaded data set over HTTP or HTTPS on
// 127.0.0.1 from a pool of 64 threads (so up to 64 connections are served
// at once, and a burst of hundreds waits in the accept queue rather than
// being dropped), with keep-alive, and counts requests
// and distinct connections (remote address and port). GET /__standin/stats
// answers {"requests":N,"connections":M} and is not counted itself.
#ifndef QSR_TOOLS_STANDIN_SERVER_H_
#define QSR_TOOLS_STANDIN_SERVER_H_

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include "tools/standin/api.h"
#include "tools/standin/dataset.h"
#include "util/error.h"

namespace httplib {
class Server;
}

namespace standin {

struct ServerOptions {
  bool tls = false;   // HTTPS with a self-signed certificate made now
  int port = 0;       // 0: any free port
  std::string token;  // the API token accepted; empty: the data set's
  // When set, every counted request is appended to this file as one line:
  // method, request target (path and query as sent) and each Accept value,
  // separated by tabs, in the order the requests arrived.
  std::string log_requests;
  // The base URL written into the absolute links of the answers (no
  // trailing "/"); empty: the server's own. Set it to the front's address
  // when the stand-in runs behind a proxy that clients reach instead.
  std::string public_url;
  // Every counted request is answered this many milliseconds late, so that
  // requests sent together are served at the same time.
  int answer_delay_ms = 0;
  // When `fault_permille` is above 0, that share of the requests (per
  // thousand) gets a fault instead of its answer: a 429, a 503 asking for a
  // second's wait, a 502, a 500, a 404, or the headers and half the body
  // and then a closed connection. Which request gets which is a function of
  // the seed, the method and the request target alone, so every attempt of
  // a request meets the same, in whatever order requests come.
  uint64_t fault_seed = 0;
  int fault_permille = 0;
};

struct Stats {
  uint64_t requests = 0;
  uint64_t connections = 0;
};

class Server {
 public:
  // Binds, puts the base URL into the data set's addresses and starts
  // serving; once it returns, requests are answered.
  static util::Error Start(DataSet data, const ServerOptions& options,
                           std::unique_ptr<Server>* out);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT": where it listens,
  // whatever the links in its answers name.
  const std::string& base_url() const { return base_url_; }
  int port() const { return port_; }
  // The certificate (its own CA) in PEM form; empty without TLS.
  const std::string& cert_pem() const { return cert_pem_; }

  // The accept queue's limit as the kernel applies it to the listening
  // socket (-1 once stopped).
  int listen_backlog() const;

  Stats stats() const;
  static std::string StatsJson(const Stats& stats);

  // Stops serving and waits for the serving thread; safe to call twice.
  void Stop();

 private:
  Server();
  void Count(const std::string& remote_addr, int remote_port);
  void Log(const std::string& line);

  DataSet data_;
  std::unique_ptr<httplib::Server> http_;
  std::unique_ptr<Api> api_;
  std::thread thread_;
  std::string base_url_;
  std::string cert_pem_;
  int port_ = 0;
  int listen_fd_ = -1;  // owned by http_

  std::atomic<uint64_t> requests_{0};
  mutable std::mutex mu_;
  std::unordered_set<std::string> peers_;
  std::FILE* log_ = nullptr;  // guarded by mu_
};

}  // namespace standin

#endif  // QSR_TOOLS_STANDIN_SERVER_H_
