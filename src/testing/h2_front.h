// nginx as a TLS and HTTP/2 front of a plain-HTTP server on loopback, for
// tests of what a client meets over HTTP/2: the server behind makes a
// fault over HTTP/1.1 (ScriptedHttpServer), and the front turns it into
// HTTP/2 frames (a connection closed after an answer's head becomes that
// stream's reset after the head). Answers pass through unbuffered, each
// byte as it comes, so a server that stalls after the head stalls the
// stream after it. One nginx process in the foreground with
// a generated configuration, every file it writes in a temporary folder, a
// fresh self-signed certificate; stopped at destruction.
//
//   testsupport::H2Front front(upstream.port());
//   if (!testsupport::H2Front::Available()) GTEST_SKIP() << "no nginx";
//   ASSERT_FALSE(front.Start());
//   ... request front.base_url() + "/x", trusting front.ca_file() ...
#ifndef QSR_TESTING_H2_FRONT_H_
#define QSR_TESTING_H2_FRONT_H_

#include <sys/types.h>

#include <string>

#include "testing/temp_dir.h"
#include "util/error.h"

namespace testsupport {

class H2Front {
 public:
  // In front of http://127.0.0.1:`upstream_port`; a connection is ended
  // (GOAWAY) after `requests_per_connection` requests when that is above 0.
  explicit H2Front(int upstream_port, int requests_per_connection = 0);
  ~H2Front();
  H2Front(const H2Front&) = delete;
  H2Front& operator=(const H2Front&) = delete;

  // Whether nginx is installed where the front runs it from.
  static bool Available();
  // Starts nginx on a free port and waits until it serves.
  util::Error Start();
  void Stop();

  // "https://127.0.0.1:PORT".
  std::string base_url() const;
  // The certificate in PEM form, to trust.
  const std::string& ca_file() const { return ca_file_; }

 private:
  util::Error StartOn(int port);

  int upstream_port_;
  int requests_per_connection_;
  int port_ = 0;
  pid_t pid_ = -1;
  TempDir dir_;
  std::string ca_file_;
};

}  // namespace testsupport

#endif  // QSR_TESTING_H2_FRONT_H_
