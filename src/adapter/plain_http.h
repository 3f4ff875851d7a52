// The warning for a server reached over plain HTTP.
//
// The program verifies the certificate of every HTTPS server, but takes a
// plain http:// URL as given: the API token (and the bearer token it is
// exchanged for) then cross the network unencrypted. That is harmless on
// this machine's loopback, where a test server or a local front listens,
// and a risk anywhere else, so a run to another host says so once on
// standard error, beside the log lines, and goes on.
#ifndef QSR_ADAPTER_PLAIN_HTTP_H_
#define QSR_ADAPTER_PLAIN_HTTP_H_

#include <string>
#include <string_view>

namespace adapter {

// True for a host of this machine's loopback: "localhost" in any case,
// an IPv4 address in 127.0.0.0/8 written as four decimal numbers, and
// "[::1]" in any spelling of that address (an IPv4-mapped address of
// 127.0.0.0/8 included). Every other host, names included, is not.
bool IsLoopbackHost(std::string_view host);

// The warning for a server URL that is plain http:// to a host that is not
// loopback: "warning: quarmondsca.url ORIGIN is plain http:// to a host
// that is not loopback: the API token goes over the network unencrypted",
// ORIGIN being the URL's scheme, host and port (no user info, no path).
// Empty for any other URL, one that does not parse included.
std::string PlainHTTPWarning(const std::string& url);

}  // namespace adapter

#endif  // QSR_ADAPTER_PLAIN_HTTP_H_
