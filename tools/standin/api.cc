// Routing by path segments and the answer of each resource. Answers are
// assembled as text from stored compact JSON, so serving a page never parses
// anything. Listings take "limit" (default 10) and "offset" (default 0) and
// answer {"totalCount": n, "items": [...]} with the requested slice.
#include "tools/standin/api.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <random>

#include "json/writer.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace standin {

namespace {

// Turns one Call into one Reply. Handle splits the path, lets the token exchange through, checks
// the bearer token for everything else and passes GET requests to Route, which finds the stored
// record, checks the Accept header and calls the method that builds the body. Listings hand their
// records to Page, single records go through Json and failures through Fail. The set of bearer
// tokens is the one state that changes between calls, and mu_ guards it; the data set is only read
// here.
constexpr size_t kDefaultLimit = 10;

// A JSON object built member by member.
class Obj {
 public:
  Obj& Str(std::string_view key, std::string_view value) {
    Key(key);
    json::AppendQuoted(&s_, value);
    return *this;
  }
  // A member holding stored JSON text; left out when the text is empty.
  Obj& Raw(std::string_view key, std::string_view raw) {
    if (raw.empty()) return *this;
    Key(key);
    s_.append(raw);
    return *this;
  }
  Obj& Int(std::string_view key, int64_t v) {
    Key(key);
    s_.append(std::to_string(v));
    return *this;
  }
  // Closes the object and moves the text out, so an Obj gives its result once and must not be used
  // afterwards.
  std::string Done() {
    s_.push_back('}');
    return std::move(s_);
  }

 private:
  void Key(std::string_view key) {
    // A lone "{" has length 1 and means that no member was written yet, so the first key gets no
    // comma.
    if (s_.size() > 1) s_.push_back(',');
    json::AppendQuoted(&s_, key);
    s_.push_back(':');
  }
  std::string s_ = "{";
};

std::string Link(std::string_view rel, std::string_view href) {
  return Obj().Str("rel", rel).Str("href", href).Done();
}

std::string Meta(std::string_view href, const std::vector<std::string>& links) {
  std::string list = "[";
  // The links are finished JSON objects and are joined as they are. With none, the list is the two
  // characters [], which Raw does not take for empty, so "links" is still written.
  for (size_t i = 0; i < links.size(); ++i) {
    if (i) list.push_back(',');
    list.append(links[i]);
  }
  list.push_back(']');
  return Obj().Str("href", href).Raw("links", list).Done();
}

Reply Json(std::string_view type, std::string body) {
  return Reply{200, std::string(type), std::move(body)};
}

Reply Fail(int status, std::string_view message, std::string_view code) {
  return Reply{status, std::string(kJsonType), ErrorBody(message, code)};
}

Reply NotFound() {
  return Fail(404, "The requested resource was not found", "{core.rest.not_found}");
}

// The first of `offered` that the Accept values admit, or empty when none.
// No Accept header admits the first type.
std::string_view Negotiate(const std::vector<std::string>& accept,
                           std::initializer_list<std::string_view> offered) {
  if (accept.empty()) return *offered.begin();
  // The order of `offered` decides, not the order or the weights in the header, since everything
  // after ";" is cut off. With the user type and plain JSON offered, "text/html,
  // application/json;q=0.9" fails the first and gives application/json.
  for (std::string_view type : offered) {
    for (std::string_view header : accept) {
      while (!header.empty()) {
        size_t comma = header.find(',');
        std::string_view item = header.substr(0, comma);
        header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
        item = util::Trim(item.substr(0, item.find(';')), " \t");
        if (util::EqualFoldAscii(item, type) || item == "*/*" ||
            util::EqualFoldAscii(item, "application/*"))
          return type;
      }
    }
  }
  return {};
}

std::string_view QueryValue(const Call& call, const std::string& key) {
  auto it = call.query.find(key);
  return it == call.query.end() ? std::string_view() : std::string_view(it->second);
}

// Reads a non-negative count parameter; false when it is not one.
bool Count(const Call& call, const std::string& key, size_t fallback, size_t* out) {
  auto it = call.query.find(key);
  if (it == call.query.end()) {
    *out = fallback;
    return true;
  }
  const std::string& v = it->second;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole value must be digits: "-1" is refused because an unsigned number takes no sign,
  // "10x" because reading stops before the end, and a number beyond 64 bits because ec is set.
  // `*out` is not written then.
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return false;
  *out = static_cast<size_t>(std::min<uint64_t>(n, SIZE_MAX));
  return true;
}

// The slice [offset, offset+limit) of a listing, with its total count.
template <class Item, class ToJson>
Reply Page(const Call& call, std::string_view type, const std::vector<Item>& items,
           ToJson&& to_json) {
  size_t limit, offset;
  if (!Count(call, "limit", kDefaultLimit, &limit) || !Count(call, "offset", 0, &offset))
    return Fail(400, "The paging parameters limit and offset must be non-negative integers",
                "{core.rest.invalid_paging}");
  // Both bounds are clamped without adding offset and limit, so huge values cannot overflow. With
  // 25 items, offset 20 and limit 10 give [20, 25); offset 30 gives the empty slice [25, 25),
  // still with totalCount 25.
  size_t begin = std::min(offset, items.size());
  size_t end = begin + std::min(limit, items.size() - begin);
  std::string body = "{\"totalCount\":" + std::to_string(items.size()) + ",\"items\":[";
  for (size_t i = begin; i < end; ++i) {
    if (i > begin) body.push_back(',');
    body.append(to_json(items[i]));
  }
  body.append("]}");
  return Json(type, std::move(body));
}

// The text after "<field>:" in a search, or the whole search without it.
std::string SearchText(std::string_view q, std::string_view field) {
  // With the field "name", "name:Foo" gives "foo", "name:" gives an empty text, and "names" stays
  // whole because no colon follows the field. The size test comes first so that q[field.size()]
  // exists.
  if (q.size() > field.size() && q.substr(0, field.size()) == field && q[field.size()] == ':')
    q.remove_prefix(field.size() + 1);
  return util::ToLowerUnicode(q);
}

// Only `text` is lowered here, so the needle must arrive lowered. An empty needle is found in
// every text, which makes a search without q list everything.
bool Contains(std::string_view text, const std::string& lower_needle) {
  return util::ToLowerUnicode(text).find(lower_needle) != std::string::npos;
}

std::string NewBearerToken() {
  static const char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string t;
  // Twelve draws of 32 bits give 96 hex digits. Each byte is written low digit first, so a draw of
  // 0x12345678 becomes 87654321.
  for (int i = 0; i < 12; ++i) {
    uint32_t r = rd();
    for (int j = 0; j < 4; ++j) {
      t.push_back(kHex[(r >> (8 * j)) & 15]);
      t.push_back(kHex[(r >> (8 * j + 4)) & 15]);
    }
  }
  return t;
}

// "/api/projects" gives "api" and "projects"; a trailing slash adds an empty last segment, and a
// path not starting with "/" gives no segments. The views point into the caller's text, which must
// outlive them.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> segs;
  if (path.empty() || path[0] != '/') return segs;
  path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    segs.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segs;
}

}  // namespace

std::string ErrorBody(std::string_view message, std::string_view code) {
  return Obj().Str("errorMessage", message).Str("errorCode", code).Done();
}

std::string FormDecode(std::string_view s) {
  auto hex = util::HexDigitValue;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      // The loop's own ++i steps over the third character. Decoded bytes are not looked at again,
      // so "%253A" becomes "%3A" and needs a second call to become ":".
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

Api::Api(const DataSet* data, std::string base, std::string api_token)
    : data_(data), base_(std::move(base)), api_token_(std::move(api_token)) {}

Reply Api::Handle(const Call& call) {
  std::vector<std::string_view> segs = Segments(call.path);
  // The exchange comes before the bearer check because its caller has no bearer token yet. Other
  // requests without a known token get 401 even when the path does not exist.
  if (call.method == "POST" && segs.size() == 3 && segs[0] == "api" && segs[1] == "tokens" &&
      segs[2] == "authenticate")
    return Authenticate(call);
  if (!Authorized(call))
    return Fail(401, "The bearer token is missing, unknown or expired", "{core.rest.unauthorized}");
  // Route reads segs[1] without a size check and relies on this test.
  if (call.method != "GET" || segs.size() < 2 || segs[0] != "api") return NotFound();
  return Route(call, segs);
}

Reply Api::Authenticate(const Call& call) {
  std::string_view auth = call.authorization;
  size_t blank = auth.find(' ');
  // The scheme matches in any letter case, the token only exactly. An empty api_token_ refuses
  // everybody; otherwise "token " with nothing after the blank would match it.
  if (blank == std::string_view::npos || !util::EqualFoldAscii(auth.substr(0, blank), "token") ||
      api_token_.empty() || auth.substr(blank + 1) != api_token_)
    return Fail(401, "Invalid credentials", "{core.rest.unauthorized}");
  // Settled before a token is made, so a 406 leaves nothing behind in bearer_tokens_.
  std::string_view type = Negotiate(call.accept, {kUserType, kJsonType});
  if (type.empty())
    return Fail(406, "The requested media type is not supported", "{core.rest.not_acceptable}");
  std::string token = NewBearerToken();
  {
    // Other threads may be looking up tokens at the same time, so the insert needs the lock; it is
    // released before the reply is built.
    std::lock_guard<std::mutex> lock(mu_);
    bearer_tokens_.insert(token);
  }
  return Json(type, Obj().Str("bearerToken", token).Int("expiresInMilliseconds", 7200000).Done());
}

bool Api::Authorized(const Call& call) {
  std::string_view auth = call.authorization;
  size_t blank = auth.find(' ');
  if (blank == std::string_view::npos || !util::EqualFoldAscii(auth.substr(0, blank), "bearer"))
    return false;
  std::string token(auth.substr(blank + 1));
  std::lock_guard<std::mutex> lock(mu_);
  return bearer_tokens_.contains(token);
}

Reply Api::Route(const Call& call, const std::vector<std::string_view>& segs) {
  // segs[0] is "api". Each resource answers with its one media type.
  std::string_view type;
  const size_t n = segs.size();
  auto accepts = [&](std::string_view t) {
    type = Negotiate(call.accept, {t});
    return !type.empty();
  };
  auto not_acceptable = [] {
    return Fail(406, "The requested media type is not supported", "{core.rest.not_acceptable}");
  };

  // Records are looked up before the Accept header is checked, so an unknown id gives 404 whatever
  // the client accepts. The number of segments picks the resource: 3 is a project itself, 5 one of
  // its versions.
  if (segs[1] == "projects") {
    if (n == 2) return accepts(kProject4Type) ? ProjectSearch(call) : not_acceptable();
    const Project* p = data_->FindProject(segs[2]);
    if (!p) return NotFound();
    if (n == 3) return accepts(kProject4Type) ? ProjectDetail(*p) : not_acceptable();
    if (segs[3] != "versions") return NotFound();
    if (n == 4) return accepts(kProject5Type) ? VersionSearch(call, *p) : not_acceptable();
    const ProjectVersion* v = data_->FindVersion(*p, segs[4]);
    if (!v) return NotFound();
    if (n == 5) return accepts(kProject5Type) ? VersionDetail(*p, *v) : not_acceptable();
    if (n == 6 && segs[5] == "vulnerable-bom-components")
      return accepts(kBomType) ? VulnerableBom(call, *v) : not_acceptable();
    return NotFound();
  }

  if (segs[1] == "components") {
    if (n == 2) return accepts(kComponentType) ? ComponentSearch(call) : not_acceptable();
    // Components are served only by version, so a path that ends at the component id gets 404. The
    // count also guards the reads of segs[3] and segs[4].
    if (n < 5 || segs[3] != "versions") return NotFound();
    const ComponentVersion* c = data_->FindComponent(segs[2], segs[4]);
    if (!c) return NotFound();
    if (n == 5) return accepts(kComponentType) ? ComponentDetail(*c) : not_acceptable();
    if (n == 6 && segs[5] == "upgrade-guidance")
      return accepts(kComponentType) ? UpgradeGuidance(*c, c->UpgradeGuidance.get())
                                     : not_acceptable();
    // The segments are api, components, component id, versions, version id, origins, origin id and
    // upgrade-guidance, which makes 8. An origin without guidance of its own gets that of its
    // component version; an unknown origin falls out of the loop into the 404.
    if (n == 8 && segs[5] == "origins" && segs[7] == "upgrade-guidance") {
      for (const Origin& o : json::Elems(c->Origins)) {
        if (o.Id != segs[6]) continue;
        if (!accepts(kComponentType)) return not_acceptable();
        return UpgradeGuidance(
            *c, o.UpgradeGuidance ? o.UpgradeGuidance.get() : c->UpgradeGuidance.get());
      }
    }
    return NotFound();
  }

  if (segs[1] == "scans" && n == 4 && segs[3] == "results") {
    auto it = data_->scans.find(std::string(segs[2]));
    if (it == data_->scans.end()) return NotFound();
    return accepts(kScanType) ? ScanResults(call, it->second) : not_acceptable();
  }
  return NotFound();
}

std::string Api::ProjectJson(const Project& p) const {
  std::string href = base_ + "/api/projects/" + p.Id;
  std::vector<std::string> links = {Link("roles", href + "/roles"),
                                    Link("versions", href + "/versions")};
  // The first version in the list serves as the canonical one; a project without versions gets no
  // such link.
  const auto& versions = json::Elems(p.Versions);
  if (!versions.empty())
    links.push_back(Link("canonicalVersion", href + "/versions/" + versions.front().Id));
  links.push_back(Link("project-tags", href + "/tags"));
  return Obj().Str("name", p.Name).Raw("_meta", Meta(href, links)).Done();
}

std::string Api::VersionJson(const Project& p, const ProjectVersion& v) const {
  std::string project = base_ + "/api/projects/" + p.Id;
  std::string href = project + "/versions/" + v.Id;
  std::vector<std::string> links = {
      Link("project", project), Link("vulnerable-components", href + "/vulnerable-bom-components")};
  return Obj()
      .Str("versionName", v.VersionName)
      .Str("phase", "DEVELOPMENT")
      .Str("distribution", "EXTERNAL")
      .Raw("_meta", Meta(href, links))
      .Done();
}

std::string Api::ComponentUrl(const ComponentVersion& c) const {
  return base_ + "/api/components/" + c.ComponentId + "/versions/" + c.VersionId;
}

Reply Api::ProjectSearch(const Call& call) {
  std::string text = SearchText(QueryValue(call, "q"), "name");
  // Pointers into the data set avoid copying whole projects. Filtering comes before paging, so
  // totalCount counts the matches and not all projects.
  std::vector<const Project*> found;
  for (const Project& p : data_->projects) {
    if (Contains(p.Name, text)) found.push_back(&p);
  }
  return Page(call, kProject4Type, found, [&](const Project* p) { return ProjectJson(*p); });
}

Reply Api::ProjectDetail(const Project& p) { return Json(kProject4Type, ProjectJson(p)); }

Reply Api::VersionSearch(const Call& call, const Project& p) {
  std::string text = SearchText(QueryValue(call, "q"), "versionName");
  std::vector<const ProjectVersion*> found;
  for (const ProjectVersion& v : json::Elems(p.Versions)) {
    if (Contains(v.VersionName, text)) found.push_back(&v);
  }
  return Page(call, kProject5Type, found,
              [&](const ProjectVersion* v) { return VersionJson(p, *v); });
}

Reply Api::VersionDetail(const Project& p, const ProjectVersion& v) {
  return Json(kProject5Type, VersionJson(p, v));
}

Reply Api::VulnerableBom(const Call& call, const ProjectVersion& v) {
  // The spelled-out return type makes the lambda hand on a reference; without it each item would
  // be copied before being appended.
  return Page(call, kBomType, v.bom,
              [](const std::string& item) -> const std::string& { return item; });
}

Reply Api::ComponentSearch(const Call& call) {
  // The caller escapes the identifier once more than the query needs, so
  // after the query's own decoding it still reads maven%3Aorg.x%3Ay%3A1.0.
  std::string id = FormDecode(QueryValue(call, "q"));
  std::vector<const ComponentVersion*> found;
  // An exact identifier gives that one version even when it is also part of others, as x:y:1.0 is
  // of x:y:1.0.1. Only without an exact hit does the search fall back to a substring match that
  // ignores case.
  auto exact = data_->component_by_identifier.find(id);
  if (exact != data_->component_by_identifier.end()) {
    found.push_back(&data_->components[exact->second]);
  } else {
    std::string lower = util::ToLowerUnicode(id);
    for (const ComponentVersion& c : data_->components) {
      if (Contains(c.Identifier, lower)) found.push_back(&c);
    }
  }
  return Page(call, kComponentType, found, [&](const ComponentVersion* c) {
    std::string url = ComponentUrl(*c);
    return Obj()
        .Str("componentName", c->Identifier)
        .Str("versionName", c->VersionName)
        .Str("component", base_ + "/api/components/" + c->ComponentId)
        .Str("version", url)
        .Raw("_meta", Meta(url, {}))
        .Done();
  });
}

Reply Api::ComponentDetail(const ComponentVersion& c) {
  std::string url = ComponentUrl(c);
  std::vector<std::string> links = {Link("component", base_ + "/api/components/" + c.ComponentId),
                                    Link("upgrade-guidance", url + "/upgrade-guidance")};
  return Json(kComponentType, Obj()
                                  .Str("componentName", c.ComponentName)
                                  .Str("versionName", c.VersionName)
                                  .Raw("license", c.License.text)
                                  .Raw("_meta", Meta(url, links))
                                  .Done());
}

Reply Api::UpgradeGuidance(const ComponentVersion& c, const Guidance* g) {
  Obj o;
  o.Str("componentName", c.ComponentName).Str("versionName", c.VersionName);
  // Without guidance the answer is still a 200 with just the two names. Raw drops a term whose
  // text is empty, so either term can be missing alone.
  if (g) o.Raw("shortTerm", g->ShortTerm.text).Raw("longTerm", g->LongTerm.text);
  return Json(kComponentType, o.Done());
}

Reply Api::ScanResults(const Call& call, const std::vector<std::string>& items) {
  return Page(call, kScanType, items,
              [](const std::string& item) -> const std::string& { return item; });
}

}  // namespace standin
