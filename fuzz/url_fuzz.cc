// URL building as the REST client does it for one request. The input is
// split at NUL bytes: the base URL (the configured server address), the
// request path (a relative path or an absolute address taken from a server
// answer or the scan report), and optionally one query parameter key and
// value. The checks:
//
// - a reference that parses prints back to text that parses to the same
//   components, and removing dot segments twice changes nothing more;
// - for an http(s) base with a host, a request that is built goes out as
//   a URL that parses again to the host that the credential check looked
//   at, and libcurl (which sends the request) reads the same scheme, host
//   and port;
// - form query text reads back to the pairs it was written from.
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "apiclient/client.h"
#include "apiclient/query.h"
#include "apiclient/request.h"
#include "apiclient/url.h"
#include "fuzz_check.h"

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Whether two host texts name the same host: equal without regard to case
// once percent escapes are decoded (libcurl decodes them), or the same IP
// address however it is written (libcurl prints addresses in their normal
// form: "[::0]" as "[::]", "127.1" as "127.0.0.1").
std::string PercentDecoded(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool SameHost(const std::string& ours, const std::string& theirs) {
  // An IPv6 literal without its brackets and zone ("[fe80::1%25eth0]"),
  // which libcurl gives apart from the host; any other host of ours
  // decoded, as libcurl hands back its host decoded.
  auto normal = [](const std::string& h, bool decode) {
    if (h.size() < 2 || h.front() != '[' || h.back() != ']') return decode ? PercentDecoded(h) : h;
    std::string inner = h.substr(1, h.size() - 2);
    return inner.substr(0, inner.find('%'));
  };
  std::string a = normal(ours, true), b = normal(theirs, false);
  if (Lower(a) == Lower(b)) return true;
  unsigned char x[16], y[16];
  if (inet_pton(AF_INET6, a.c_str(), x) == 1 && inet_pton(AF_INET6, b.c_str(), y) == 1) {
    return std::equal(x, x + 16, y);
  }
  in_addr p, q;
  return inet_aton(a.c_str(), &p) != 0 && inet_aton(b.c_str(), &q) != 0 && p.s_addr == q.s_addr;
}

bool SameComponents(const apiclient::URL& a, const apiclient::URL& b) {
  return a.Scheme == b.Scheme && a.HasAuthority == b.HasAuthority && a.HasUser == b.HasUser &&
         a.User == b.User && a.Host == b.Host && a.Port == b.Port && a.Path == b.Path &&
         a.HasQuery == b.HasQuery && a.RawQuery == b.RawQuery && a.HasFragment == b.HasFragment &&
         a.Fragment == b.Fragment;
}

void CheckReference(const std::string& text) {
  apiclient::URL u;
  if (apiclient::ParseURL(text, &u)) return;
  std::string printed = u.String();
  apiclient::URL again;
  util::Error err = apiclient::ParseURL(printed, &again);
  fuzz::Check(!err, "a parsed reference prints as a reference", printed + "\n" + err.message());
  fuzz::Check(SameComponents(u, again), "a printed reference reads back the same", printed);

  std::string once = apiclient::RemoveDotSegments(u.Path);
  fuzz::Check(apiclient::RemoveDotSegments(once) == once, "dot segments are removed at once",
              u.Path + " -> " + once);
}

// What libcurl reads from `wire`: false when it refuses the URL.
bool CurlParts(const std::string& wire, std::string* scheme, std::string* host, std::string* port) {
  CURLU* h = curl_url();
  bool ok = curl_url_set(h, CURLUPART_URL, wire.c_str(), 0) == CURLUE_OK;
  auto get = [&](CURLUPart part, std::string* out, unsigned flags) {
    char* v = nullptr;
    if (curl_url_get(h, part, &v, flags) == CURLUE_OK && v) *out = v;
    curl_free(v);
  };
  if (ok) {
    get(CURLUPART_SCHEME, scheme, 0);
    get(CURLUPART_HOST, host, 0);
    get(CURLUPART_PORT, port, CURLU_DEFAULT_PORT);
  }
  curl_url_cleanup(h);
  return ok;
}

void CheckRequest(const std::vector<std::string>& pieces) {
  apiclient::URL base;
  if (apiclient::ParseURL(pieces[0], &base)) return;  // the client is never made
  apiclient::RequestMeta req;
  req.Description = "Fuzz";
  req.Path = pieces.size() > 1 ? pieces[1] : "";
  req.Headers["Authorization"] = "Bearer token";
  req.AcceptContentTypes = {"application/json"};
  if (pieces.size() > 2) req.QueryParams[pieces[2]] = pieces.size() > 3 ? pieces[3] : "";
  if (pieces.size() > 4) req.QueryParams["list"] = std::vector<std::string>{pieces[4], pieces[0]};

  apiclient::BuiltRequest built;
  if (apiclient::buildRequest(base, req, &built)) return;
  const apiclient::URL& t = built.Target;
  fuzz::Check(t.Path.empty() || t.Path.front() == '/', "the path begins with a slash", t.Path);

  std::string wire = t.WireString();
  fuzz::Check(!t.Redacted().empty(), "a redacted URL is never empty");

  // Where a request goes is checked for a base URL that names an http(s)
  // server; without a scheme libcurl refuses the URL (it does not guess one
  // for a text that begins with "/", which every scheme-less target does).
  if ((base.Scheme != "http" && base.Scheme != "https") || base.Host.empty()) return;
  apiclient::URL sent;
  util::Error err = apiclient::ParseURL(wire, &sent);
  fuzz::Check(!err, "the URL sent parses", wire + "\n" + err.message());
  fuzz::Check(sent.Scheme == t.Scheme && sent.Host == t.Host && sent.Port == t.Port,
              "the URL sent names the host that was checked", wire);
  fuzz::Check(apiclient::Origin(sent) == apiclient::Origin(t), "the origin survives sending", wire);
  if (t.Scheme != "http" && t.Scheme != "https") return;
  std::string scheme, host, port;
  if (!CurlParts(wire, &scheme, &host, &port)) return;  // refused before anything is sent
  std::string want_port = t.Port;
  while (want_port.size() > 1 && want_port.front() == '0') want_port.erase(0, 1);
  if (want_port.empty()) want_port = t.Scheme == "https" ? "443" : "80";
  fuzz::Check(scheme == t.Scheme, "libcurl reads the same scheme", wire + " -> " + scheme);
  fuzz::Check(SameHost(t.Host, host), "libcurl reads the same host", wire + " -> " + host);
  fuzz::Check(port == want_port, "libcurl reads the same port", wire + " -> " + port);
}

void CheckQuery(const std::string& raw) {
  apiclient::QueryPairs pairs = apiclient::ParseQuery(raw);
  std::string text = apiclient::EncodeForm(pairs);
  apiclient::QueryPairs back = apiclient::ParseQuery(text);
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  fuzz::Check(back == pairs, "form text reads back to its pairs", raw + " -> " + text);
  for (char c : text) {
    bool plain = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' ||
                 c == '~' || c == '+' || c == '%' || c == '=' || c == '&';
    fuzz::Check(plain, "form text holds only unreserved bytes and escapes", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> pieces = fuzz::SplitAtNul(fuzz::AsText(data, size));
  if (pieces.empty()) return 0;
  for (const std::string& p : pieces) CheckReference(p);
  CheckRequest(pieces);
  CheckQuery(pieces.back());
  return 0;
}
