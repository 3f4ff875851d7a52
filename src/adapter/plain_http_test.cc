#include "adapter/plain_http.h"

#include <string>

#include <gtest/gtest.h>

namespace adapter {
namespace {

// Plain http:// warns unless its host is this machine's loopback; https://
// never does, nor a URL the client would not take anyway.
TEST(PlainHTTPWarning, WarnsForPlainHTTPToHostsOffLoopbackOnly) {
  struct Case {
    const char* url;
    const char* origin;  // in the warning; null: no warning
  } cases[] = {
      {"http://example.test", "http://example.test"},
      {"http://sca.example.test:8080/api", "http://sca.example.test:8080"},
      {"HTTP://Example.TEST/", "http://example.test"},
      {"http://user:secret@example.test", "http://example.test"},
      {"http://128.0.0.1", "http://128.0.0.1"},
      {"http://10.0.0.7:80", "http://10.0.0.7"},
      {"http://127.1", "http://127.1"},  // not four numbers: a name to the resolver
      {"http://127.0.0.1.example.test", "http://127.0.0.1.example.test"},
      {"http://localhost.example.test", "http://localhost.example.test"},
      {"http://[::2]", "http://[::2]"},
      {"http://[fe80::1]:8080", "http://[fe80::1]:8080"},
      {"http://127.0.0.1:8080", nullptr},
      {"http://127.255.3.4", nullptr},
      {"http://localhost", nullptr},
      {"http://LocalHost:9000/x", nullptr},
      {"http://[::1]", nullptr},
      {"http://[0:0:0:0:0:0:0:1]:8080", nullptr},
      {"http://[::ffff:127.0.0.1]", nullptr},
      {"https://example.test", nullptr},
      {"https://sca.example.test:8443/api", nullptr},
      {"ftp://example.test", nullptr},
      {"http://", nullptr},
      {"http://bad host", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::string warning = PlainHTTPWarning(c.url);
    if (c.origin == nullptr) {
      EXPECT_EQ(warning, "");
      continue;
    }
    EXPECT_EQ(warning, std::string("warning: quarmondsca.url ") + c.origin +
                           " is plain http:// to a host that is not loopback: the API token goes "
                           "over the network unencrypted");
  }
}

}  // namespace
}  // namespace adapter
