// The configuration keeps nginx to one process in the foreground (no daemon,
// no master), points the pid file, both logs and every temporary path into
// the test's folder, and listens with TLS and HTTP/2 on one loopback port.
// Upstream connections are kept alive in a pool, so the server behind sees
// a few long connections however many streams the client multiplexes.
// Readiness is the pid file, which nginx writes only after it has bound its
// port; a port taken in the meantime shows as an early exit.
#include "nginx_front.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "testing/self_signed.h"

namespace e2e {

namespace {

constexpr auto kStartLimit = std::chrono::seconds(30);

constexpr const char* kProxy =
    "      proxy_pass http://standin;\n"
    "      proxy_http_version 1.1;\n"
    "      proxy_set_header Connection \"\";\n"
    "      proxy_set_header Host $http_host;\n";

// The directives of a rate limit: one zone for every client (keyed by the
// front's own port, the same for all), refusals answered with 503.
std::string LimitZone(const RateLimit& limit) {
  if (limit.rate <= 0) return "";
  return "  limit_req_zone $server_port zone=front:1m rate=" + std::to_string(limit.rate) +
         "r/s;\n  limit_req_status 503;\n";
}
std::string LimitUse(const RateLimit& limit) {
  if (limit.rate <= 0) return "";
  return "      limit_req zone=front burst=" + std::to_string(limit.burst) + " nodelay;\n";
}

std::string Config(const std::string& dir, int port, int upstream_port, const std::string& cert,
                   const std::string& key, const RateLimit& limit, const std::string& http_extra) {
  std::string p = std::to_string(port), u = std::to_string(upstream_port);
  return "daemon off;\n"
         "master_process off;\n"
         "worker_processes 1;\n"
         "pid " +
         dir +
         "/nginx.pid;\n"
         "error_log " +
         dir +
         "/error.log info;\n"
         "events { worker_connections 512; }\n"
         "http {\n"
         "  client_body_temp_path " +
         dir +
         "/client_body;\n"
         "  proxy_temp_path " +
         dir +
         "/proxy;\n"
         "  fastcgi_temp_path " +
         dir +
         "/fastcgi;\n"
         "  uwsgi_temp_path " +
         dir +
         "/uwsgi;\n"
         "  scgi_temp_path " +
         dir +
         "/scgi;\n"
         "  log_format front '$connection $server_protocol $request_method $status $request_uri "
         "$ssl_protocol';\n"
         "  access_log " +
         dir +
         "/access.log front;\n"
         // A whole run on one connection: nginx otherwise ends a connection
         // after 1000 requests.
         "  keepalive_requests 1000000;\n" +
         LimitZone(limit) + http_extra +
         "\n  upstream standin {\n"
         "    server 127.0.0.1:" +
         u +
         ";\n"
         "    keepalive 64;\n"
         "  }\n"
         "  server {\n"
         "    listen 127.0.0.1:" +
         p +
         " ssl http2;\n"
         // nginx 1.22 offers TLS 1.2 alone unless told; 1.3 saves a round
         // trip of the handshake, as a current front's would.
         "    ssl_protocols TLSv1.2 TLSv1.3;\n"
         "    ssl_certificate " +
         cert +
         ";\n"
         "    ssl_certificate_key " +
         key +
         ";\n"
         "    location / {\n" +
         LimitUse(limit) + kProxy + "    }\n" +
         // The token exchange is never sent again, so a limit that
         // refused it would end a run however it paces: fronts keep
         // sign-in apart from the API's limit, and so does this one.
         (limit.rate > 0
              ? std::string("    location = /api/tokens/authenticate {\n") + kProxy + "    }\n"
              : std::string()) +
         "  }\n"
         "}\n";
}

}  // namespace

NginxFront::NginxFront(const std::string& dir, int port, int upstream_port, const RateLimit& limit,
                       const std::string& http_extra)
    : dir_(dir) {
  testsupport::SelfSignedCert cert;
  std::string cert_path, key_path;
  if (util::Error err = testsupport::MakeSelfSignedCert(&cert)) {
    problem_ = "make certificate: " + err.message();
    return;
  }
  if (util::Error err = testsupport::WriteSelfSignedCert(cert, dir, &cert_path, &key_path)) {
    problem_ = "write certificate: " + err.message();
    return;
  }
  ca_file_ = cert_path;
  std::string conf = dir + "/nginx.conf", pid = dir + "/nginx.pid";
  std::filesystem::remove(pid);
  WriteFile(conf, Config(dir, port, upstream_port, cert_path, key_path, limit, http_extra));
  WriteFile(dir + "/access.log", "");
  proc_ = std::make_unique<Background>(
      std::vector<std::string>{kNginxBinary, "-p", dir, "-e", dir + "/error.log", "-c", conf},
      std::map<std::string, std::string>{}, dir + "/nginx.out", dir + "/nginx.err");
  auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (ReadFile(pid).empty()) {
    if (!proc_->running() || std::chrono::steady_clock::now() > deadline) {
      problem_ =
          "nginx did not start: " + ReadFile(dir + "/nginx.err") + ReadFile(dir + "/error.log");
      proc_.reset();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  base_url_ = "https://127.0.0.1:" + std::to_string(port);
}

NginxFront::~NginxFront() {
  if (proc_) proc_->Stop();
}

std::string StartSite(const std::string& dir, const std::string& data, Site* site,
                      const SiteOptions& options) {
  std::string problem;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string d = dir + "/site-" + std::to_string(attempt);
    std::filesystem::create_directories(d);
    int port = FreeLoopbackPort();
    StandinOptions so;
    so.data = data;
    so.tls = false;
    so.public_url = "https://127.0.0.1:" + std::to_string(port);
    so.answer_delay_ms = options.answer_delay_ms;
    so.faults = options.faults;
    site->front.reset();
    site->standin = std::make_unique<Standin>(d, so);
    if (!site->standin->problem().empty()) return site->standin->problem();
    site->front = std::make_unique<NginxFront>(d, port, site->standin->port(), options.limit,
                                               options.http_extra);
    problem = site->front->problem();
    if (problem.empty()) return "";
  }
  return problem;
}

std::vector<AccessLine> NginxFront::AccessLog(size_t from) const {
  std::string text = ReadFile(dir_ + "/access.log");
  for (int quiet = 0; quiet < 5;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string again = ReadFile(dir_ + "/access.log");
    quiet = again == text ? quiet + 1 : 0;
    text = std::move(again);
  }
  std::vector<AccessLine> lines;
  std::istringstream in(text);
  std::string line;
  for (size_t n = 0; std::getline(in, line); ++n) {
    if (n < from) continue;
    std::istringstream fields(line);
    AccessLine a;
    fields >> a.connection >> a.protocol >> a.method >> a.status >> a.uri >> a.tls;
    lines.push_back(a);
  }
  return lines;
}

}  // namespace e2e
