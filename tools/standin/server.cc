// The HTTP side of the stand-in: one handler hands each request to the Api,
// called before routing for requests without a body and through catch-all
// routes for the rest. The data set is owned here, so its texts stay valid
// for the server's life. Keep-alive is generous, so one client connection
// can carry a whole adapter run and the connection count shows it.
#include "tools/standin/server.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "testing/listen_backlog.h"
#include "testing/self_signed.h"
#include "util/format.h"

namespace standin {

namespace {

enum class Fault { kNone, kTooMany, kUnavailable, kBadGateway, kServerError, kNotFound, kCut };

// 64-bit FNV-1a, so the faults are the same on every machine and build.
uint64_t Fnv(uint64_t hash, std::string_view text) {
  for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
  return hash;
}

Fault FaultOf(uint64_t seed, int permille, const std::string& method, const std::string& target) {
  uint64_t h = Fnv(14695981039346656037ull ^ seed, method);
  h = Fnv(Fnv(h, " "), target);
  if (static_cast<int>(h % 1000) >= permille) return Fault::kNone;
  return static_cast<Fault>(1 + (h / 1000) % 6);
}

// Answers with `fault` in place of `reply`.
void Answer(Fault fault, Reply reply, httplib::Response& res) {
  static constexpr int kStatus[] = {0, 429, 503, 502, 500, 404, 200};
  res.status = kStatus[static_cast<int>(fault)];
  if (fault == Fault::kUnavailable) res.set_header("Retry-After", "1");
  if (fault != Fault::kCut) {
    res.set_content(ErrorBody(util::Sprintf("Fault %d", res.status), "{core.rest.fault}"),
                    "application/json");
    return;
  }
  // The declared length, half the bytes, then the connection closed.
  auto body = std::make_shared<std::string>(std::move(reply.body));
  if (body->size() < 2) body->assign(64, ' ');
  res.set_content_provider(body->size(), reply.content_type,
                           [body](size_t offset, size_t, httplib::DataSink& sink) {
                             if (offset > 0) return false;
                             sink.write(body->data(), body->size() / 2);
                             return true;
                           });
}

constexpr size_t kServingThreads = 64;

// Makes an HTTPS server from a fresh self-signed certificate; its files live
// only until the server has read them.
util::Error MakeTlsServer(std::unique_ptr<httplib::Server>* out, std::string* cert_pem) {
  testsupport::SelfSignedCert cert;
  if (util::Error err = testsupport::MakeSelfSignedCert(&cert))
    return util::Errorf("make certificate: %w", err);
  char dir[] = "/tmp/quarmond-standin-XXXXXX";
  if (!mkdtemp(dir)) return util::Errorf("make certificate folder: %s", std::strerror(errno));
  std::string cert_path, key_path;
  util::Error err = testsupport::WriteSelfSignedCert(cert, dir, &cert_path, &key_path);
  if (!err) {
    auto server = std::make_unique<httplib::SSLServer>(cert_path.c_str(), key_path.c_str());
    if (!server->is_valid()) err = util::Error::New("the TLS server rejected its certificate");
    *out = std::move(server);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (err) return err;
  *cert_pem = cert.cert_pem;
  return {};
}

// The request's Accept values in the order they came. The header map keeps
// equal keys in arrival order, and reading it directly works the same on every
// library version (the indexed getter changed its parameters).
std::vector<std::string> AcceptValues(const httplib::Request& req) {
  std::vector<std::string> values;
  auto [first, last] = req.headers.equal_range("Accept");
  for (auto it = first; it != last; ++it) values.push_back(it->second);
  return values;
}

}  // namespace

Server::Server() = default;

Server::~Server() { Stop(); }

util::Error Server::Start(DataSet data, const ServerOptions& options,
                          std::unique_ptr<Server>* out) {
  std::unique_ptr<Server> s(new Server());
  s->data_ = std::move(data);
  if (!options.log_requests.empty()) {
    s->log_ = std::fopen(options.log_requests.c_str(), "w");
    if (!s->log_) return util::Errorf("open %s: %s", options.log_requests, std::strerror(errno));
  }
  if (options.tls) {
    if (util::Error err = MakeTlsServer(&s->http_, &s->cert_pem_)) return err;
  } else {
    s->http_ = std::make_unique<httplib::Server>();
  }
  httplib::Server& http = *s->http_;
  // A client with many requests in flight holds a connection per request
  // over HTTP/1.1, and a front keeps a pool of them; each connection takes
  // one pool thread for as long as it is kept alive.
  http.new_task_queue = [] { return new httplib::ThreadPool(kServingThreads); };
  http.set_keep_alive_max_count(1000000);
  http.set_keep_alive_timeout(5);
  // Headers and body go out in separate writes; without this the body waits
  // for the client's delayed acknowledgement (some 40 ms a request).
  http.set_tcp_nodelay(true);

  // A client with 64 requests in flight, or curl replaying a run with as
  // many transfers at once, connects in a burst; the accept queue must hold
  // it, or the attempts beyond it are dropped and retried a second later.
  testsupport::BoundSocket bound;
  if (util::Error err = testsupport::BindLoopback(&http, options.port, &bound)) return err;
  s->port_ = bound.port;
  s->listen_fd_ = bound.fd;
  s->base_url_ = util::Sprintf("%s://127.0.0.1:%d", options.tls ? "https" : "http", s->port_);
  const std::string& link_base = options.public_url.empty() ? s->base_url_ : options.public_url;
  s->data_.SetBase(link_base);
  s->api_ = std::make_unique<Api>(&s->data_, link_base,
                                  options.token.empty() ? s->data_.api_token : options.token);

  Server* self = s.get();
  const int delay_ms = options.answer_delay_ms;
  const uint64_t fault_seed = options.fault_seed;
  const int fault_permille = options.fault_permille;
  auto handle = [self, delay_ms, fault_seed, fault_permille](const httplib::Request& req,
                                                             httplib::Response& res) {
    if (req.method == "GET" && req.path == "/__standin/stats") {
      res.set_content(StatsJson(self->stats()), "application/json");
      return;
    }
    self->Count(req.remote_addr, req.remote_port);
    if (self->log_) {
      std::string line = req.method + "\t" + req.target;
      for (const std::string& accept : AcceptValues(req)) line += "\t" + accept;
      self->Log(line);
    }
    Call call;
    call.method = req.method;
    call.path = req.path;
    call.query = req.params;
    call.authorization = req.get_header_value("Authorization");
    call.accept = AcceptValues(req);
    if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    Reply reply = self->api_->Handle(call);
    if (fault_permille > 0) {
      const Fault fault = FaultOf(fault_seed, fault_permille, req.method, req.target);
      if (fault != Fault::kNone) return Answer(fault, std::move(reply), res);
    }
    res.status = reply.status;
    res.set_content(std::move(reply.body), reply.content_type);
  };
  // Requests without a body are answered before the library looks for one:
  // it refuses a POST that declares no length, where HTTP says the body is
  // then empty, and a token exchange has no body to declare. Requests with a body
  // take the routes below, which read it first.
  http.set_pre_routing_handler([handle](const httplib::Request& req, httplib::Response& res) {
    bool has_body =
        req.has_header("Transfer-Encoding") ||
        (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
    if (has_body) return httplib::Server::HandlerResponse::Unhandled;
    handle(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  http.Get(".*", handle);
  http.Post(".*", handle);
  http.Put(".*", handle);
  http.Delete(".*", handle);
  http.Patch(".*", handle);
  // Failures that the library answers itself (a malformed request, say)
  // get the same JSON error body as the Api's own.
  httplib::Server::HandlerWithResponse on_error = [](const httplib::Request&,
                                                     httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    res.set_content(ErrorBody(util::Sprintf("The request failed with status %d", res.status),
                              "{core.rest.request_failed}"),
                    "application/json");
    return httplib::Server::HandlerResponse::Handled;
  };
  http.set_error_handler(on_error);

  auto done = std::make_shared<std::atomic<bool>>(false);
  s->thread_ = std::thread([self, done] {
    self->http_->listen_after_bind();
    done->store(true);
  });
  // stop() only takes effect once the accept loop runs.
  while (!http.is_running() && !done->load())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  *out = std::move(s);
  return {};
}

int Server::listen_backlog() const { return testsupport::AcceptQueueOf(listen_fd_).backlog; }

void Server::Count(const std::string& remote_addr, int remote_port) {
  requests_.fetch_add(1, std::memory_order_relaxed);
  std::string peer = remote_addr + ":" + std::to_string(remote_port);
  std::lock_guard<std::mutex> lock(mu_);
  peers_.insert(std::move(peer));
}

void Server::Log(const std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  std::fputs(line.c_str(), log_);
  std::fputc('\n', log_);
  std::fflush(log_);
}

Stats Server::stats() const {
  Stats st;
  st.requests = requests_.load(std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(mu_);
  st.connections = peers_.size();
  return st;
}

std::string Server::StatsJson(const Stats& st) {
  return util::Sprintf("{\"requests\":%d,\"connections\":%d}", st.requests, st.connections);
}

void Server::Stop() {
  if (http_) http_->stop();
  if (thread_.joinable()) thread_.join();
  listen_fd_ = -1;  // closed by the library; the number may be reused
  std::lock_guard<std::mutex> lock(mu_);
  if (log_) std::fclose(log_);
  log_ = nullptr;
}

}  // namespace standin
