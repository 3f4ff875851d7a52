// The server runs httplib's listen loop on its own thread; its worker pool
// calls the handlers. Each handler is wrapped so that the request is stored
// under a lock before the test's handler sees it. Requests that match no
// route fall through to catch-all handlers added at Start, so they are
// recorded too.
#include "testing/loopback_server.h"

#include <strings.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "testing/listen_backlog.h"
#include "testing/self_signed.h"
#include "util/format.h"

namespace testsupport {
namespace {

// The sizes are compared first because a string_view need not end in a null; the comparison then
// stays within both views and "Host" cannot match "Hos".
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Pseudo-headers the server library adds to each request for its handlers.
bool IsServerAdded(std::string_view name) {
  return SameName(name, "REMOTE_ADDR") || SameName(name, "REMOTE_PORT") ||
         SameName(name, "LOCAL_ADDR") || SameName(name, "LOCAL_PORT");
}

}  // namespace

std::vector<std::string> RecordedRequest::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (SameName(k, name)) out.push_back(v);
  return out;
}

// Gives the first match, and "" both for a missing header and for an empty one; HasHeader tells
// the two apart.
std::string RecordedRequest::HeaderValue(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (SameName(k, name)) return v;
  return "";
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  for (const auto& h : headers)
    if (SameName(h.first, name)) return true;
  return false;
}

// A constructor has no error to return, so a failed certificate ends the test process with a
// message. The files must be written before SSLServer is built, as it loads them in its
// constructor.
LoopbackServer::LoopbackServer(Scheme scheme) : scheme_(scheme) {
  if (scheme_ == Scheme::kHttps) {
    SelfSignedCert cert;
    util::Error err = MakeSelfSignedCert(&cert);
    if (!err) err = WriteSelfSignedCert(cert, dir_.path(), &cert_path_, &key_path_);
    if (err) {
      std::fprintf(stderr, "LoopbackServer: %s\n", err.message().c_str());
      std::abort();
    }
    server_ = std::make_unique<httplib::SSLServer>(cert_path_.c_str(), key_path_.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // These generous limits keep the server from ending a connection in the middle of a test, so
  // connection_count() reflects how the client reuses its connections.
  server_->set_keep_alive_max_count(1000000);
  server_->set_keep_alive_timeout(30);
  // An answer goes out in several writes; without this each request of a
  // kept-alive connection waits out the client's delayed acknowledgement.
  server_->set_tcp_nodelay(true);
}

LoopbackServer::~LoopbackServer() { Stop(); }

void LoopbackServer::Record(const httplib::Request& req) {
  RecordedRequest r;
  r.method = req.method;
  r.target = req.target;
  // "/a?x=1" splits into path "/a" and query "x=1". Without a "?" the path is the whole target;
  // "/a?" and "/a" both have an empty query and differ only in target.
  size_t q = req.target.find('?');
  r.path = req.target.substr(0, q);
  if (q != std::string::npos) r.query = req.target.substr(q + 1);
  r.version = req.version;
  for (const auto& [k, v] : req.headers)
    if (!IsServerAdded(k)) r.headers.emplace_back(k, v);
  r.body = req.body;
  // Address and port of the client's end identify a connection, so requests sent over one
  // kept-alive connection add a single entry to connections_.
  r.remote = req.remote_addr + ":" + std::to_string(req.remote_port);
  std::lock_guard<std::mutex> lock(mu_);
  connections_.insert(r.remote);
  requests_.push_back(std::move(r));
}

// The two empty locks of published_ exclude nothing while the handler runs; they order memory
// between threads. The first lets the handler see what a test wrote before an earlier Publish(),
// the second lets a test that calls Publish() afterwards see what the handler wrote.
LoopbackServer::Handler LoopbackServer::Recording(Handler handler) {
  return [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    Record(req);
    { std::lock_guard<std::mutex> lock(published_); }
    handler(req, res);
    { std::lock_guard<std::mutex> lock(published_); }
  };
}

void LoopbackServer::Get(const std::string& pattern, Handler handler) {
  server_->Get(pattern, Recording(std::move(handler)));
}
void LoopbackServer::Post(const std::string& pattern, Handler handler) {
  server_->Post(pattern, Recording(std::move(handler)));
}
void LoopbackServer::Put(const std::string& pattern, Handler handler) {
  server_->Put(pattern, Recording(std::move(handler)));
}
void LoopbackServer::Patch(const std::string& pattern, Handler handler) {
  server_->Patch(pattern, Recording(std::move(handler)));
}
void LoopbackServer::Delete(const std::string& pattern, Handler handler) {
  server_->Delete(pattern, Recording(std::move(handler)));
}
void LoopbackServer::Any(const std::string& pattern, Handler handler) {
  Get(pattern, handler);
  Post(pattern, handler);
  Put(pattern, handler);
  Patch(pattern, handler);
  Delete(pattern, handler);
  // Options has no member of its own here, so the wrapping is done on the spot; the five calls
  // above wrap inside, and wrapping here as well would record their requests twice.
  server_->Options(pattern, Recording(handler));
}

util::Error LoopbackServer::Start() {
  if (started_) return util::Error::New("LoopbackServer: already started");
  if (!server_->is_valid())
    return util::Error::New("LoopbackServer: the server could not be set up");
  // The library takes the first route that matches, in the order they were added. A test must
  // therefore add its routes before Start; one added later would sit behind this pattern and not
  // be reached.
  Any(".*", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("not found", "text/plain");
  });
  // A test may open many connections at once (a client with requests in
  // flight); the library's own accept queue holds only 5.
  BoundSocket bound;
  if (util::Error err = BindLoopback(server_.get(), 0, &bound))
    return util::Errorf("LoopbackServer: %w", err);
  port_ = bound.port;
  started_ = true;
  // listen_after_bind blocks until the server stops, hence the thread. The port is bound and port_
  // set before it starts, so base_url() is complete once Start succeeds.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      Stop();
      return util::Error::New("LoopbackServer: the server did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return {};
}

// Joining waits for the listen loop to end. A second call returns at once, so a test may stop the
// server itself before the destructor does; the records stay readable.
void LoopbackServer::Stop() {
  if (!started_) return;
  started_ = false;
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string LoopbackServer::base_url() const {
  return util::Sprintf("%s://127.0.0.1:%d", scheme(), port_);
}

size_t LoopbackServer::request_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

size_t LoopbackServer::connection_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_.size();
}

// Returns a copy, so a test can walk through it without the lock while workers go on appending.
std::vector<RecordedRequest> LoopbackServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

RecordedRequest LoopbackServer::last_request() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (requests_.empty()) {
    std::fprintf(stderr, "LoopbackServer: no request received\n");
    std::abort();
  }
  return requests_.back();
}

// Pairs with the empty locks in Recording: call it after changing data a handler reads, or before
// reading data a handler wrote. It does not wait for a handler that is still running.
void LoopbackServer::Publish() { std::lock_guard<std::mutex> lock(published_); }

// Both records are cleared under one lock so they stay in step. A connection that stays open is
// counted again at its next request.
void LoopbackServer::ClearRecords() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
  connections_.clear();
}

}  // namespace testsupport
