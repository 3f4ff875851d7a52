// nginx (Debian's nginx-light) as the TLS-terminating HTTP/2 front of a
// plain-HTTP server on loopback, the way SCA servers are deployed: started
// in the foreground as one process with a generated configuration, every
// file it writes in a folder of the test's, a fresh self-signed certificate,
// TLS 1.2 and 1.3 offered, and an access log that shows each request's
// connection number, protocol and TLS version. Stopped at destruction, so a
// failing test leaves nothing behind.
#ifndef QSR_TESTS_E2E_NGINX_FRONT_H_
#define QSR_TESTS_E2E_NGINX_FRONT_H_

#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "process.h"

namespace e2e {

// Where the tests expect nginx.
inline constexpr const char* kNginxBinary = "/usr/sbin/nginx";

// One line of the front's access log.
struct AccessLine {
  std::string connection;  // nginx's serial number of the client connection
  std::string protocol;    // "HTTP/2.0", "HTTP/1.1"
  std::string method, status, uri;
  std::string tls;  // the negotiated TLS version: "TLSv1.3"
};

// A request rate limit of the front, as nginx's limit_req applies it to all
// clients together: `rate` requests a second and up to `burst` beyond it,
// each request past that refused at once with 503; the token exchange is
// not limited. A rate of 0: no limit.
struct RateLimit {
  int rate = 0;
  int burst = 0;
};

class NginxFront {
 public:
  // Starts nginx on 127.0.0.1:`port` in front of http://127.0.0.1:`upstream_port`;
  // its files go into `dir`, which must exist. `limit` limits the request
  // rate; `http_extra` is put in the http block as it stands (e.g.
  // "limit_conn_zone ...; limit_conn ...;"). Check problem() afterwards.
  NginxFront(const std::string& dir, int port, int upstream_port, const RateLimit& limit = {},
             const std::string& http_extra = "");
  ~NginxFront();
  NginxFront(const NginxFront&) = delete;
  NginxFront& operator=(const NginxFront&) = delete;

  // Empty once it serves; otherwise what went wrong, with its error log.
  const std::string& problem() const { return problem_; }
  // "https://127.0.0.1:PORT".
  const std::string& base_url() const { return base_url_; }
  // Its certificate in PEM form, for SSL_CERT_FILE.
  const std::string& ca_file() const { return ca_file_; }

  // The access log's lines from line `from` on (0: all), once no new line
  // has come for a moment: nginx writes a line after the answer has gone,
  // so the last one may follow the client's exit by a little.
  std::vector<AccessLine> AccessLog(size_t from = 0) const;

 private:
  std::string dir_, problem_, base_url_, ca_file_;
  std::unique_ptr<Background> proc_;
};

// A stand-in on plain HTTP whose links name the front, and nginx in front
// of it on a free port.
struct Site {
  std::unique_ptr<Standin> standin;
  std::unique_ptr<NginxFront> front;
};

// How a Site's front and stand-in serve: the front's rate limit and extra
// http-block directives (see NginxFront), and the stand-in's answer delay.
struct SiteOptions {
  RateLimit limit;
  std::string http_extra;
  int answer_delay_ms = 0;
  std::string faults{};  // the stand-in's --faults
};

// Starts `site` on the data set folder `data` (empty: examples/data), its
// files in `dir`/site-N. The port is picked before nginx binds it, so a
// start that loses it to another process is tried again on a new one (up
// to three times). Gives "" once both serve, else what went wrong.
std::string StartSite(const std::string& dir, const std::string& data, Site* site,
                      const SiteOptions& options = {});

}  // namespace e2e

#endif  // QSR_TESTS_E2E_NGINX_FRONT_H_
