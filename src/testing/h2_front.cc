// The port is taken from a listener closed just before nginx binds it; a
// start that loses it meanwhile shows as an early exit and is tried again
// on another. Readiness is the pid file, which nginx writes after binding.
#include "testing/h2_front.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/loopback_socket.h"
#include "testing/self_signed.h"
#include "util/format.h"

namespace testsupport {
namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr auto kStartLimit = std::chrono::seconds(20);

// With no daemon and no master, nginx stays the very process that StartOn forks, so one signal and
// one wait on pid_ end it. Reusing upstream connections takes the keepalive pool together with
// HTTP/1.1 and an emptied Connection header.
std::string Config(const std::string& dir, int port, int upstream_port, int requests,
                   const std::string& cert, const std::string& key) {
  std::ostringstream c;
  c << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
    << "pid " << dir << "/nginx.pid;\nerror_log " << dir << "/error.log info;\n"
    << "events { worker_connections 256; }\nhttp {\n";
  // nginx creates these folders at startup, and its built-in locations may be closed to an
  // ordinary user.
  for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    c << "  " << temp << "_temp_path " << dir << "/" << temp << ";\n";
  c << "  access_log off;\n";
  // Zero leaves nginx's own default in force; it does not mean unlimited.
  if (requests > 0) c << "  keepalive_requests " << requests << ";\n";
  c << "  upstream behind {\n    server 127.0.0.1:" << upstream_port
    << ";\n    keepalive 16;\n  }\n"
    << "  server {\n    listen 127.0.0.1:" << port << " ssl http2;\n"
    << "    ssl_certificate " << cert << ";\n    ssl_certificate_key " << key << ";\n"
    << "    location / {\n      proxy_pass http://behind;\n      proxy_http_version 1.1;\n"
    << "      proxy_set_header Connection \"\";\n      proxy_buffering off;\n    }\n  }\n}\n";
  return c.str();
}

// A file that cannot be opened reads as "", which StartOn's wait loop takes as "not ready yet".
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

}  // namespace

H2Front::H2Front(int upstream_port, int requests_per_connection)
    : upstream_port_(upstream_port), requests_per_connection_(requests_per_connection) {}

// The destructor body runs before the members are destroyed, so nginx has ended before dir_ goes
// away.
H2Front::~H2Front() { Stop(); }

bool H2Front::Available() { return access(kNginx, X_OK) == 0; }

std::string H2Front::base_url() const { return util::Sprintf("https://127.0.0.1:%d", port_); }

util::Error H2Front::Start() {
  SelfSignedCert cert;
  std::string key_file;
  if (util::Error err = MakeSelfSignedCert(&cert)) return err;
  if (util::Error err = WriteSelfSignedCert(cert, dir_.path(), &ca_file_, &key_file)) return err;
  util::Error last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    int port = 0;
    int held = ListenOnLoopback(1, &port);
    if (held < 0) return util::Errorf("listen on 127.0.0.1: %s", std::strerror(errno));
    close(held);
    // The temporary stream closes at the end of this statement, so the whole configuration is
    // written before nginx is started on it.
    std::ofstream(dir_.Join("nginx.conf"))
        << Config(dir_.path(), port, upstream_port_, requests_per_connection_, ca_file_, key_file);
    last = StartOn(port);
    if (!last) return {};
  }
  return last;
}

util::Error H2Front::StartOn(int port) {
  const std::string pid_file = dir_.Join("nginx.pid"), conf = dir_.Join("nginx.conf");
  // A pid file left by an earlier start would end the wait below before the new process is ready.
  std::filesystem::remove(pid_file);
  const std::string out = dir_.Join("nginx.out"), errors = dir_.Join("error.log");
  pid_ = fork();
  if (pid_ < 0) return util::Errorf("fork: %s", std::strerror(errno));
  if (pid_ == 0) {
    // Output goes to a file so that the parent can quote it in its error when the start fails.
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    execl(kNginx, kNginx, "-p", dir_.path().c_str(), "-e", errors.c_str(), "-c", conf.c_str(),
          static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit skips the exit handlers and stream buffers copied from
    // the parent, and the parent sees an early exit.
    _exit(127);
  }
  const auto until = std::chrono::steady_clock::now() + kStartLimit;
  // Polling every 20 ms also notices a process that has already exited, so a lost port costs
  // little time instead of the full 20 seconds.
  while (ReadFile(pid_file).empty()) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_ || std::chrono::steady_clock::now() > until) {
      if (std::chrono::steady_clock::now() > until) Stop();
      pid_ = -1;
      return util::Errorf("nginx did not start: %s%s", ReadFile(out), ReadFile(errors));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  port_ = port;
  return {};
}

// The guard makes repeated calls harmless and keeps -1 away from kill, where it would address
// every process the user may signal. The wait reaps the child, so nginx is gone on return.
void H2Front::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace testsupport
