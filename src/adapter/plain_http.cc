#include "adapter/plain_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "apiclient/url.h"
#include "util/format.h"
#include "util/utf8.h"

namespace adapter {
namespace {

bool IsLoopbackIPv6(std::string_view host) {
  if (host.size() < 2 || host.front() != '[' || host.back() != ']') return false;
  std::string inner(host.substr(1, host.size() - 2));
  in6_addr addr;
  if (inet_pton(AF_INET6, inner.c_str(), &addr) != 1) return false;
  return IN6_IS_ADDR_LOOPBACK(&addr) || (IN6_IS_ADDR_V4MAPPED(&addr) && addr.s6_addr[12] == 127);
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (util::ToLowerUnicode(host) == "localhost") return true;
  if (IsLoopbackIPv6(host)) return true;
  std::string text(host);
  in_addr addr;
  return inet_pton(AF_INET, text.c_str(), &addr) == 1 && (ntohl(addr.s_addr) >> 24) == 127;
}

std::string PlainHTTPWarning(const std::string& url) {
  apiclient::URL parsed;
  if (apiclient::ParseURL(url, &parsed) || parsed.Scheme != "http" || parsed.Host.empty() ||
      IsLoopbackHost(parsed.Host)) {
    return {};
  }
  return util::Sprintf(
      "warning: quarmondsca.url %s is plain http:// to a host that is not loopback: the API "
      "token goes over the network unencrypted",
      apiclient::Origin(parsed));
}

}  // namespace adapter
