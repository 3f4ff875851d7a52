// A self-signed TLS certificate made at run time for loopback servers (the
// tests and the stand-in server): valid for 127.0.0.1, ::1 and localhost, so
// a client that trusts it through SSL_CERT_FILE verifies the peer as usual.
#ifndef QSR_TESTING_SELF_SIGNED_H_
#define QSR_TESTING_SELF_SIGNED_H_

#include <string>

#include "util/error.h"

namespace testsupport {

struct SelfSignedCert {
  std::string cert_pem;  // the certificate, which is also its own CA
  std::string key_pem;   // its private key
};

// Makes a fresh key and certificate (EC P-256, valid for a day either side of now).
util::Error MakeSelfSignedCert(SelfSignedCert* out);

// Writes cert.pem and key.pem into `dir` (which must exist) and gives their paths.
util::Error WriteSelfSignedCert(const SelfSignedCert& cert, const std::string& dir,
                                std::string* cert_path, std::string* key_path);

}  // namespace testsupport

#endif  // QSR_TESTING_SELF_SIGNED_H_
