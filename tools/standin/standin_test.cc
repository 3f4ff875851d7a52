// The stand-in against the sample data set, over real loopback connections:
// in-process for the requests, as a process for the command line.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <unordered_set>

#include <gtest/gtest.h>
#include <httplib.h>

#include "json/decode.h"
#include "testing/connect_burst.h"
#include "testing/loopback_socket.h"
#include "testing/temp_dir.h"
#include "tools/standin/dataset.h"
#include "tools/standin/generate.h"
#include "tools/standin/server.h"
#include "util/file.h"

namespace standintest {

// One catch-all record for the answers the tests look into.
struct Link {
  // Rel tells the links of one record apart; the tests pick Href by it, for example "versions" on
  // a project and "vulnerabilities" on a BOM entry.
  std::string Rel, Href;
};
JSON_RECORD(Link, JSON_FIELD(Rel, "rel"), JSON_FIELD(Href, "href"));
struct Meta {
  std::string Href;
  json::List<Link> Links;
};
JSON_RECORD(Meta, JSON_FIELD(Href, "href"), JSON_FIELD(Links, "links"));
// Read from both shortTerm and longTerm of an upgrade guidance answer.
struct Named {
  std::string VersionName;
};
JSON_RECORD(Named, JSON_FIELD(VersionName, "versionName"));
struct Licence {
  std::string Name, License;
};
JSON_RECORD(Licence, JSON_FIELD(Name, "name"), JSON_FIELD(License, "license"));
struct LicenceSet {
  json::List<Licence> Licenses;
};
JSON_RECORD(LicenceSet, JSON_FIELD(Licenses, "licenses"));
struct Doc {
  // -1 is no possible total, so the empty Doc that GetOk returns after a failed request cannot
  // pass a check for 0 results.
  int64_t TotalCount = -1;
  // Kept as raw JSON text because the shape differs by answer: ItemsOf decodes each one as a Doc
  // of its own, and the paging test compares the texts as they are.
  json::List<json::Raw> Items;
  std::string Name, VersionName, ComponentName, ComponentIdentifier, ComponentVersion, Version;
  std::string BearerToken, ErrorMessage, ErrorCode;
  int64_t ExpiresInMilliseconds = 0;
  Meta Meta_;
  // References rather than values, so that a missing target can be told from an empty one: the
  // spring-web guidance has a short-term version and no long-term one.
  json::Ref<Named> ShortTerm, LongTerm;
  LicenceSet License;
  // One list of strings per path through the dependency graph. The tests take a path of exactly
  // two elements as the mark of a direct dependency.
  json::List<json::List<std::string>> DependencyTrees;
};
JSON_RECORD(Doc, JSON_FIELD(TotalCount, "totalCount"), JSON_FIELD(Items, "items"),
            JSON_FIELD(Name, "name"), JSON_FIELD(VersionName, "versionName"),
            JSON_FIELD(ComponentName, "componentName"),
            JSON_FIELD(ComponentIdentifier, "componentIdentifier"),
            JSON_FIELD(ComponentVersion, "componentVersion"), JSON_FIELD(Version, "version"),
            JSON_FIELD(BearerToken, "bearerToken"), JSON_FIELD(ErrorMessage, "errorMessage"),
            JSON_FIELD(ErrorCode, "errorCode"),
            JSON_FIELD(ExpiresInMilliseconds, "expiresInMilliseconds"), JSON_FIELD(Meta_, "_meta"),
            JSON_FIELD(ShortTerm, "shortTerm"), JSON_FIELD(LongTerm, "longTerm"),
            JSON_FIELD(License, "license"), JSON_FIELD(DependencyTrees, "dependencyTrees"));

// A decoding error is recorded as a non-fatal failure and the Doc is returned as far as it was
// filled, so callers run on and may report follow-up failures. The message quotes at most 200
// characters of the text, as a page can hold a thousand items.
Doc Parse(const std::string& text) {
  Doc d;
  util::Error err = json::Decode(text, &d);
  EXPECT_FALSE(err) << err.message() << " in " << text.substr(0, 200);
  return d;
}

// Keeps the order of the page, which the search tests rely on when they check items by index.
std::vector<Doc> ItemsOf(const Doc& page) {
  std::vector<Doc> out;
  for (const json::Raw& r : json::Elems(page.Items)) out.push_back(Parse(r.text));
  return out;
}

// The path and query of an absolute address on the server.
std::string PathOf(const std::string& url, const std::string& base) {
  EXPECT_EQ(url.substr(0, base.size()), base) << url;
  return url.substr(base.size());
}

// Form escaping as the adapter applies it (everything but letters, digits
// and -_.~ as %XX).
std::string FormEscape(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are read as unsigned char because isalnum is undefined for negative values, and
  // because the shift below must give an index from 0 to 15 for bytes of 0x80 and above too.
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High half first, then low half: ':' is 0x3A, so digits 3 and 10 give "%3A". Escaping that
      // result again turns its '%' (0x25) into "%25", which makes "%253A", the form the component
      // search is sent.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// A read error is a non-fatal failure here, so the caller goes on to compare whatever text holds.
// The call inside needs its util:: prefix, since the plain name would mean this function.
std::string ReadFile(const std::string& path) {
  std::string text;
  util::Error err = util::ReadFile(path, &text);
  EXPECT_FALSE(err) << err.message();
  return text;
}

// Leaves port at 0 and token empty, so several servers can run side by side on free ports and the
// data set's own token is the one accepted. Failures to load or start are non-fatal here; callers
// check the returned pointer before they use it.
std::unique_ptr<standin::Server> StartServer(const std::string& dir, bool tls = false) {
  standin::DataSet data;
  util::Error err = standin::LoadDataSet(dir, &data);
  EXPECT_FALSE(err) << err.message();
  std::unique_ptr<standin::Server> server;
  standin::ServerOptions opts;
  opts.tls = tls;
  // The data set is moved into the server, so a test that needs ids from it loads a second copy
  // for itself.
  err = standin::Server::Start(std::move(data), opts, &server);
  EXPECT_FALSE(err) << err.message();
  return server;
}

const std::string kExamples = STANDIN_EXAMPLES;
// Must equal the token in the sample data set, because StartServer passes none of its own.
const std::string kSampleToken = "standin-api-token-webshop";

// A client of the sample server holding a bearer token.
class SampleTest : public ::testing::Test {
 protected:
  // One server is shared by the whole suite, so its tests must not depend on request counts or
  // stop it; tests that need either start their own.
  static void SetUpTestSuite() {
    // The server runs inside the test process, where a write to a connection the peer has closed
    // would by default end the whole run with SIGPIPE. Ignored, it becomes an ordinary write
    // error.
    signal(SIGPIPE, SIG_IGN);
    // Ownership passes to the static raw pointer, and TearDownTestSuite deletes it, so the server
    // ends with the suite rather than during static destruction. If the start failed, the pointer
    // is null and the first assertion in SetUp stops each test.
    server_ = StartServer(kExamples + "/data").release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Runs before each test, giving it a new client and a newly exchanged bearer token. The
  // assertions are fatal, and a fatal failure in SetUp keeps the test body from running with a
  // null client or an empty token.
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    client_ = std::make_unique<httplib::Client>(base());
    auto res = client_->Post("/api/tokens/authenticate",
                             {{"Authorization", "token " + kSampleToken}}, "", "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    bearer_ = Parse(res->body).BearerToken;
  }
  const std::string& base() const { return server_->base_url(); }
  // GET with the bearer token and the vendor type asked for.
  httplib::Result Get(const std::string& path, const std::string& accept) {
    // The result is empty when no HTTP answer came at all, so callers must test it before reading
    // the status or body.
    return client_->Get(path, {{"Authorization", "Bearer " + bearer_}, {"Accept", accept}});
  }
  // Besides the status, checks two rules for a good answer: its Content-Type is exactly the type
  // asked for, and the data set's {{BASE}} placeholder has been replaced in the body.
  Doc GetOk(const std::string& path, const std::string& accept) {
    auto res = Get(path, accept);
    EXPECT_TRUE(res);
    // The failure is already recorded; the empty Doc avoids dereferencing a missing result, though
    // callers that index into its items must still check the size first.
    if (!res) return {};
    EXPECT_EQ(res->status, 200) << path << ": " << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), accept) << path;
    EXPECT_EQ(res->body.find("{{BASE}}"), std::string::npos) << path;
    return Parse(res->body);
  }

  static standin::Server* server_;
  std::unique_ptr<httplib::Client> client_;
  std::string bearer_;
};
standin::Server* SampleTest::server_ = nullptr;

// Held as std::string so they can be sent as Accept values and compared with the Content-Type
// header directly.
const std::string kUser(standin::kUserType), kP4(standin::kProject4Type),
    kP5(standin::kProject5Type), kBom(standin::kBomType), kComp(standin::kComponentType),
    kScan(standin::kScanType);

TEST_F(SampleTest, TokenExchangeAndBearerCheckRefuseWithErrorMessages) {
  // Two Accept headers are sent, the vendor type and plain JSON; the answer has to carry the
  // vendor type.
  auto ok = client_->Post("/api/tokens/authenticate",
                          {{"Authorization", "token " + kSampleToken},
                           {"Accept", kUser},
                           {"Accept", "application/json"}},
                          "", "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->get_header_value("Content-Type"), kUser);
  Doc auth = Parse(ok->body);
  // 7200000 ms is 2 * 60 * 60 * 1000, two hours.
  EXPECT_EQ(auth.ExpiresInMilliseconds, 7200000);
  EXPECT_FALSE(auth.BearerToken.empty());
  // SetUp already exchanged the same API token once, so a second exchange has to issue a different
  // bearer token.
  EXPECT_NE(auth.BearerToken, bearer_);

  // Each row gets one thing wrong and leaves the rest valid, so the status points to that one
  // check. The unknown path, for instance, is sent with a good bearer token, so it ends in 404 and
  // not 401. The two token rows swap the kinds of token: neither may stand in for the other.
  struct Case {
    const char* what;
    std::string method, path;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"no API token", "POST", "/api/tokens/authenticate", {}, 401},
      {"wrong API token",
       "POST",
       "/api/tokens/authenticate",
       {{"Authorization", "token nope"}},
       401},
      {"bearer instead of API token",
       "POST",
       "/api/tokens/authenticate",
       {{"Authorization", "Bearer " + bearer_}},
       401},
      {"no bearer", "GET", "/api/projects?q=name:webshop", {}, 401},
      {"API token as bearer",
       "GET",
       "/api/projects",
       {{"Authorization", "Bearer " + kSampleToken}},
       401},
      {"unknown path", "GET", "/api/nothing/here", {{"Authorization", "Bearer " + bearer_}}, 404},
      {"unknown project",
       "GET",
       "/api/projects/none/versions",
       {{"Authorization", "Bearer " + bearer_}},
       404},
      {"wrong media type",
       "GET",
       "/api/projects",
       {{"Authorization", "Bearer " + bearer_}, {"Accept", kBom}},
       406},
      {"bad limit",
       "GET",
       "/api/projects?limit=ten",
       {{"Authorization", "Bearer " + bearer_}},
       400},
  };
  for (const Case& c : cases) {
    auto res = c.method == "POST" ? client_->Post(c.path, c.headers, "", "application/json")
                                  : client_->Get(c.path, c.headers);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what;
    // Refusals are plain JSON whatever was asked for, including the row that accepts only the BOM
    // type.
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << c.what;
    EXPECT_FALSE(Parse(res->body).ErrorMessage.empty()) << c.what << ": " << res->body;
  }
}

// HTTP reads a request without Content-Length or Transfer-Encoding as having
// no body; the token exchange must not be refused for that.
TEST_F(SampleTest, AnswersAPostThatDeclaresNoLength) {
  // Uses a bare socket because httplib's client adds a Content-Length of 0 to an empty POST by
  // itself, which would hide the case under test.
  int fd = testsupport::ConnectToLoopback(server_->port());
  ASSERT_GE(fd, 0);
  std::string request =
      "POST /api/tokens/authenticate HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: token " +
      kSampleToken + "\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string answer;
  char buf[4096];
  // Reads until the peer closes, which "Connection: close" in the request brings about; on a
  // kept-alive connection this loop would wait for the server's idle timeout.
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
  close(fd);
  EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << answer;
  EXPECT_NE(answer.find("\"bearerToken\""), std::string::npos);
}

TEST_F(SampleTest, ProjectAndVersionSearchLeadToTheVersionAddress) {
  // %3A is the escaped ':' between field and value. The name filter matches substrings, so
  // "webshop" also finds "webshop-admin"; a client has to pick the exact name itself, as the
  // checks below do.
  Doc projects = GetOk("/api/projects?q=name%3Awebshop", kP4);
  EXPECT_EQ(projects.TotalCount, 2);
  std::vector<Doc> items = ItemsOf(projects);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Name, "webshop-admin");  // a contains-match comes first
  ASSERT_EQ(items[1].Name, "webshop");
  std::string versions;
  for (const Link& l : json::Elems(items[1].Meta_.Links)) {
    if (l.Rel == "versions" && versions.empty()) versions = l.Href;
  }
  EXPECT_EQ(versions, items[1].Meta_.Href + "/versions");
  // The differing case shows that the name filter ignores case; the longer text now excludes plain
  // "webshop".
  EXPECT_EQ(GetOk("/api/projects?q=name%3AWEBSHOP-admin", kP4).TotalCount, 1);
  // A search without a hit is a 200 answer with a total of 0, not a 404; GetOk checks the status.
  EXPECT_EQ(GetOk("/api/projects?q=name%3Ashopfront", kP4).TotalCount, 0);

  // Follows the link found above rather than a built path. The version filter matches substrings
  // as well: 1.4.0 also finds 1.4.0-rc1, again ahead of the exact match.
  std::vector<Doc> found = ItemsOf(GetOk(PathOf(versions, base()) + "?q=versionName%3A1.4.0", kP5));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].VersionName, "1.4.0-rc1");
  EXPECT_EQ(found[1].VersionName, "1.4.0");
  EXPECT_EQ(found[1].Meta_.Href.substr(0, versions.size() + 1), versions + "/");
  // The version's own address leads to its listing.
  Doc page =
      GetOk(PathOf(found[1].Meta_.Href, base()) + "/vulnerable-bom-components?limit=1", kBom);
  // The total counts the whole listing and not the page: limit=1 returns one item and still
  // reports 24.
  EXPECT_EQ(page.TotalCount, 24);
}

TEST_F(SampleTest, VulnerableBomPagesByLimitAndOffset) {
  // The running server owns its copy of the data, so the ids for the path come from a second load.
  // The references p and v point into this object, which has to outlive them.
  standin::DataSet data;
  ASSERT_FALSE(standin::LoadDataSet(kExamples + "/data", &data));
  const standin::Project& p = data.projects.at(1);
  const standin::ProjectVersion& v = json::Elems(p.Versions).at(1);
  std::string path = "/api/projects/" + p.Id + "/versions/" + v.Id + "/vulnerable-bom-components";

  // The listing has 24 entries, and a page holds the smaller of the limit and what is left after
  // the offset: limit 5 at offset 20 gives min(5, 24 - 20) = 4. An offset at or past the end gives
  // an empty page with status 200, and without a limit the page size is 10.
  struct Case {
    std::string query;
    size_t items;
  } cases[] = {{"?limit=24&offset=0", 24},
               {"?limit=24&offset=24", 0},
               {"?limit=5&offset=20", 4},
               {"?limit=1000&offset=0", 24},
               {"", 10},
               {"?offset=99", 0}};
  std::vector<std::string> all;
  for (const Case& c : cases) {
    Doc page = GetOk(path + c.query, kBom);
    EXPECT_EQ(page.TotalCount, 24) << c.query;
    EXPECT_EQ(json::Elems(page.Items).size(), c.items) << c.query;
    if (c.query == "?limit=24&offset=0")
      for (const json::Raw& r : json::Elems(page.Items)) all.push_back(r.text);
  }
  // Consecutive pages give the listing in order.
  std::vector<std::string> paged;
  // The offsets are 0, 7, 14 and 21, giving pages of 7, 7, 7 and 3 entries. Joined, they must
  // equal the single page of 24 text for text, so an overlap, gap or change of order between pages
  // shows up.
  for (int offset = 0; offset < 24; offset += 7) {
    Doc page = GetOk(path + "?limit=7&offset=" + std::to_string(offset), kBom);
    for (const json::Raw& r : json::Elems(page.Items)) paged.push_back(r.text);
  }
  EXPECT_EQ(paged, all);
  Doc first = Parse(all.at(0));
  // 16 is the length of "/api/components/", so this checks the server's own address and the start
  // of the path together.
  EXPECT_EQ(first.ComponentVersion.substr(0, base().size() + 16), base() + "/api/components/");
}

TEST_F(SampleTest, ComponentSearchDecodesTheIdentifierOnceMore) {
  // As the adapter sends it: the identifier escaped, then the query escaped.
  Doc page = GetOk(
      "/api/components?limit=1000&q=maven%253Aorg.apache.logging.log4j%253Alog4j-core%253A2.14.1",
      kComp);
  // Query parsing turns %253A into %3A, and a second decoding turns that into ':'. With one
  // decoding fewer, the search text would still hold "%3A" and find nothing. Fatal, because the
  // next line takes the first item.
  ASSERT_EQ(page.TotalCount, 1);
  Doc item = ItemsOf(page).at(0);
  EXPECT_EQ(item.ComponentName, "maven:org.apache.logging.log4j:log4j-core:2.14.1");
  // The search result carries no licence check here; its Version is the absolute address of the
  // component version, and the licences are read from the answer there.
  Doc detail = GetOk(PathOf(item.Version, base()), kComp);
  ASSERT_EQ(json::Elems(detail.License.Licenses).size(), 1u);
  EXPECT_EQ(detail.License.Licenses->at(0).Name, "Apache License 2.0");
  EXPECT_EQ(detail.License.Licenses->at(0).License.substr(0, base().size() + 14),
            base() + "/api/licenses/");

  // An identifier without its version finds the full one; an unknown one nothing.
  std::vector<Doc> loose = ItemsOf(GetOk("/api/components?limit=1000&q=pypi%253Aurllib3", kComp));
  ASSERT_EQ(loose.size(), 1u);
  EXPECT_EQ(loose[0].ComponentName, "pypi:urllib3/1.26.4");
  EXPECT_EQ(GetOk("/api/components?limit=1000&q=pypi%253Aleft-pad-py%252F0.0.3", kComp).TotalCount,
            0);
  // A dual-licensed component version lists both licences.
  Doc yaml = ItemsOf(GetOk("/api/components?q=pypi%253APyYAML%252F5.3.1", kComp)).at(0);
  EXPECT_EQ(json::Elems(GetOk(PathOf(yaml.Version, base()), kComp).License.Licenses).size(), 2u);
}

TEST_F(SampleTest, UpgradeGuidanceByOriginAndGeneric) {
  // Takes an identifier that is already escaped twice and returns the path of the first hit's
  // version. With no hit, at(0) throws, which GoogleTest reports as a failure of this test.
  auto version_of = [&](const std::string& escaped_id) {
    return PathOf(ItemsOf(GetOk("/api/components?q=" + escaped_id, kComp)).at(0).Version, base());
  };
  std::string log4j = version_of("maven%253Aorg.apache.logging.log4j%253Alog4j-core%253A2.14.1");
  std::string spring = version_of("maven%253Aorg.springframework%253Aspring-web%253A5.3.18");

  // The origin ids come from the BOM entries' "vulnerabilities" links.
  standin::DataSet data;
  ASSERT_FALSE(standin::LoadDataSet(kExamples + "/data", &data));
  // Two lookups: the identifier leads to a key into components, and that entry's first origin
  // gives the id. An unknown identifier throws at the first of them.
  auto origin_of = [&](const std::string& identifier) {
    return json::Elems(data.components.at(data.component_by_identifier.at(identifier)).Origins)
        .at(0)
        .Id;
  };
  std::string log4j_origin = origin_of("maven:org.apache.logging.log4j:log4j-core:2.14.1");
  std::string spring_origin = origin_of("maven:org.springframework:spring-web:5.3.18");

  // The first two rows ask for the same component version with and without an origin and expect
  // the same targets. The third has no long-term target, written as an empty string.
  struct Case {
    std::string path, short_term, long_term;
  } cases[] = {
      {log4j + "/origins/" + log4j_origin + "/upgrade-guidance", "2.17.1", "2.23.1"},
      {log4j + "/upgrade-guidance", "2.17.1", "2.23.1"},
      {spring + "/origins/" + spring_origin + "/upgrade-guidance", "5.3.34", ""},
  };
  for (const Case& c : cases) {
    Doc g = GetOk(c.path, kComp);
    // Fatal, because the next line dereferences ShortTerm; LongTerm may be absent and is tested
    // before use.
    ASSERT_TRUE(g.ShortTerm) << c.path;
    EXPECT_EQ(g.ShortTerm->VersionName, c.short_term) << c.path;
    EXPECT_EQ(g.LongTerm ? g.LongTerm->VersionName : "", c.long_term) << c.path;
  }
  // Both ids exist, but the origin belongs to the spring-web version. An origin is valid just
  // below its own component version, so the pair is refused with 404.
  auto res = Get(log4j + "/origins/" + spring_origin + "/upgrade-guidance", kComp);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_FALSE(Parse(res->body).ErrorMessage.empty());
}

TEST_F(SampleTest, ScanResultsAtTheReportsAddress) {
  // Read straight from disk, so its addresses still hold the placeholder that the server replaces
  // in what it serves.
  std::string report = ReadFile(
      kExamples + "/brisq/marrick/runs/2024-05-02-09-41-07-512/scan/webshop-1.4.0-brisq-scan.json");
  json::List<Doc> elements;
  ASSERT_FALSE(json::Decode(report, &elements));
  std::string href = json::Elems(elements).at(0).Meta_.Href;
  ASSERT_EQ(href.substr(0, 8), "{{BASE}}");
  // "{{BASE}}" is 8 characters long; cutting it off leaves the path, which the client sends to the
  // running server.
  Doc page = GetOk(href.substr(8) + "?limit=1000", kScan);
  EXPECT_EQ(page.TotalCount, 11);
  std::vector<Doc> items = ItemsOf(page);
  ASSERT_EQ(items.size(), 11u);
  size_t direct = 0;
  // Counts items, not paths: the break stops after an item's first two-element path, so one with
  // several such paths counts once. Of the 11 items, 9 are direct.
  for (const Doc& item : items) {
    for (const auto& tree : json::Elems(item.DependencyTrees)) {
      if (json::Elems(tree).size() == 2) {
        ++direct;
        break;
      }
    }
  }
  EXPECT_EQ(direct, 9u);
}

TEST(StandinServer, ServesHttpsWithItsOwnCertificate) {
  signal(SIGPIPE, SIG_IGN);
  auto server = StartServer(kExamples + "/data", /*tls=*/true);
  ASSERT_TRUE(server);
  ASSERT_EQ(server->base_url().substr(0, 8), "https://");
  testsupport::TempDir dir;
  // The client takes its CA as a file path, so the PEM text is written out first; the certificate
  // is its own CA and needs no chain.
  std::string ca = dir.WriteFile("ca.pem", server->cert_pem());
  {
    httplib::SSLClient client("127.0.0.1", server->port());
    client.set_ca_cert_path(ca);
    client.enable_server_certificate_verification(true);
    auto res = client.Post("/api/tokens/authenticate", {{"Authorization", "token " + kSampleToken}},
                           "", "application/json");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    auto projects = client.Get("/api/projects?q=name:webshop",
                               {{"Authorization", "Bearer " + Parse(res->body).BearerToken}});
    ASSERT_TRUE(projects);
    Doc first = ItemsOf(Parse(projects->body)).at(0);
    // The links have to carry the https address too, or a client following them would leave the
    // TLS server.
    EXPECT_EQ(first.Meta_.Href.substr(0, server->base_url().size()), server->base_url());
  }
  {
    // Without the certificate as CA the peer does not verify.
    httplib::SSLClient untrusting("127.0.0.1", server->port());
    untrusting.enable_server_certificate_verification(true);
    // The result is true for any HTTP status, a refusal included, so false here means that no
    // answer arrived at all.
    EXPECT_FALSE(untrusting.Get("/__standin/stats"));
  }
}

TEST(StandinServer, CountsRequestsAndDistinctConnections) {
  auto server = StartServer(kExamples + "/data");
  ASSERT_TRUE(server);
  {
    // A server of its own, so the counts start at zero. With keep-alive, client a sends its three
    // requests over one connection; b adds one request and one connection, which makes 4 and 2.
    httplib::Client a(server->base_url()), b(server->base_url());
    a.set_keep_alive(true);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(a.Get("/api/projects"));  // 401s count too
    ASSERT_TRUE(b.Get("/api/projects"));
    // Asked twice to show that reading the counts changes neither number, even though b opens a
    // new connection for each request.
    for (int i = 0; i < 2; ++i) {
      auto stats = b.Get("/__standin/stats");
      ASSERT_TRUE(stats);
      EXPECT_EQ(stats->body, R"({"requests":4,"connections":2})");
    }
  }
  EXPECT_EQ(server->stats().requests, 4u);
}

// Behind a front the links must name the front, or a client refuses them
// as another origin: every absolute address in the answers uses the public
// URL, none the server's own.
TEST(StandinServer, WritesLinksWithThePublicUrl) {
  standin::DataSet data;
  ASSERT_FALSE(standin::LoadDataSet(kExamples + "/data", &data));
  standin::ServerOptions opts;
  // Nothing has to listen at this address: the client below still connects to base_url(), and just
  // the links in the answers name the front.
  opts.public_url = "https://127.0.0.1:8443";
  std::unique_ptr<standin::Server> server;
  ASSERT_FALSE(standin::Server::Start(std::move(data), opts, &server));
  httplib::Client c(server->base_url());
  auto token = c.Post("/api/tokens/authenticate", {{"Authorization", "token " + kSampleToken}}, "",
                      "application/json");
  ASSERT_TRUE(token);
  httplib::Headers auth{{"Authorization", "Bearer " + Parse(token->body).BearerToken}};
  const char* paths[] = {"/api/projects?q=name:webshop", "/api/components?q=pypi%253Aurllib3",
                         "/api/scans/b061eb6c-e6a9-5d51-b279-283a2c3b594d/results?limit=100"};
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    auto res = c.Get(path, auth);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    // The opening quote ties the match to the start of a JSON string, so the public URL has to
    // begin a link and not merely occur somewhere in the body.
    EXPECT_NE(res->body.find("\"https://127.0.0.1:8443/api/"), std::string::npos) << res->body;
    EXPECT_EQ(res->body.find(server->base_url()), std::string::npos) << res->body;
  }
}

// A client with many requests in flight over HTTP/1.1 holds that many
// kept-alive connections; each must be answered while the others stay open.
// With fewer serving threads than connections, a connection beyond them
// waits until an idle one times out (seconds), which the read limit catches.
TEST(StandinServer, AnswersSixtyFourKeptAliveConnectionsAtOnce) {
  auto server = StartServer(kExamples + "/data");
  ASSERT_TRUE(server);
  std::vector<int> fds;
  // Each socket stays open in fds while the next one is opened and served, so the last round needs
  // an answer with 63 other connections still held.
  for (int i = 0; i < 64; ++i) {
    SCOPED_TRACE(i);
    int fd = testsupport::ConnectToLoopback(server->port());
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    // Two seconds. After that recv returns -1, the read loop ends, and the status check fails with
    // whatever was received.
    timeval limit{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string req = "GET /__standin/stats HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    std::string got;
    char buf[4096];
    ssize_t n;
    // The connection stays open after the answer, so the end has to be found in the data: the
    // stats object has a single '}', its last character. Waiting for the peer to close would run
    // into the read limit instead.
    while (got.find('}') == std::string::npos && (n = recv(fd, buf, sizeof buf, 0)) > 0)
      got.append(buf, n);
    ASSERT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK") << got;
  }
  for (int fd : fds) close(fd);
}

// curl replaying a run with 64 transfers at once, or a front opening its
// upstream pool, connects in a burst. None of 256 attempts at once may be
// dropped (a dropped one is retried only after a second), and each is
// answered once a serving thread is free.
TEST(StandinServer, TakesABurstOf256ConnectionsAtOnce) {
  using std::chrono::milliseconds;
  auto server = StartServer(kExamples + "/data");
  ASSERT_TRUE(server);
  EXPECT_GE(server->listen_backlog(), 1024);
  // The 900 ms limit lies below the one-second retry, so a dropped attempt cannot connect late and
  // still be counted.
  testsupport::Burst burst = testsupport::ConnectBurst(server->port(), 256, milliseconds(900));
  EXPECT_EQ(burst.connected, 256);
  EXPECT_EQ(burst.failed, 0);
  // "Connection: close" frees a serving thread after each answer. With 64 threads, 256 connections
  // need about four rounds, for which five seconds leave ample time.
  EXPECT_EQ(
      burst.Ask("GET /__standin/stats HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                "HTTP/1.1 200 OK", milliseconds(5000)),
      256);
  server->Stop();
  EXPECT_EQ(server->listen_backlog(), -1);
}

TEST(StandinServer, LogsEachCountedRequestWithItsTargetAsSent) {
  testsupport::TempDir dir;
  standin::DataSet data;
  ASSERT_FALSE(standin::LoadDataSet(kExamples + "/data", &data));
  standin::ServerOptions opts;
  opts.log_requests = dir.Join("requests.tsv");
  std::unique_ptr<standin::Server> server;
  ASSERT_FALSE(standin::Server::Start(std::move(data), opts, &server));
  {
    httplib::Client c(server->base_url());
    // The token is wrong on purpose: a refused request is counted, and so logged, like an accepted
    // one. The two Accept values must end up in two columns.
    ASSERT_TRUE(c.Post("/api/tokens/authenticate",
                       {{"Authorization", "token x"}, {"Accept", "a/b"}, {"Accept", "c/d"}}, "",
                       "text/plain"));
    ASSERT_TRUE(c.Get("/__standin/stats"));  // not counted, not logged
    ASSERT_TRUE(c.Get("/api/projects?q=name%3Aweb&limit=2", {{"Accept", "x/y"}}));
  }
  // Stopping before the file is read ensures that no request is still being served while the log
  // is compared.
  server->Stop();
  // The target keeps %3A undecoded, and the stats request between the two leaves no line.
  EXPECT_EQ(ReadFile(opts.log_requests),
            "POST\t/api/tokens/authenticate\ta/b\tc/d\n"
            "GET\t/api/projects?q=name%3Aweb&limit=2\tx/y\n");
}

TEST(StandinGenerate, WritesADeterministicDataSetThatLoadsAndPages) {
  testsupport::TempDir dir;
  standin::GenerateOptions g;
  g.dir = dir.Join("gen");
  g.entries = 2500;
  g.components = 300;
  g.seed = 7;
  g.brisq_items = 50;
  g.direct = 30;
  ASSERT_FALSE(standin::Generate(g));
  // Only the directory changes between the two runs, so any difference in the output would come
  // from something other than the options and the seed.
  g.dir = dir.Join("again");
  ASSERT_FALSE(standin::Generate(g));

  standin::DataSet data;
  ASSERT_FALSE(standin::LoadDataSet(dir.Join("gen/data"), &data));
  ASSERT_EQ(data.projects.size(), 1u);
  const standin::ProjectVersion& v = json::Elems(data.projects[0].Versions).at(0);
  std::string bom_file = "/data/" + v.VulnerableBom;
  // The file name is taken from the first data set and used for both, so the second run has to
  // choose the same name as well as write the same bytes.
  EXPECT_EQ(ReadFile(dir.Join("gen") + bom_file), ReadFile(dir.Join("again") + bom_file));
  ASSERT_EQ(v.bom.size(), 2500u);
  ASSERT_EQ(data.components.size(), 300u);

  std::unordered_set<std::string> origins, covered;
  // The 2500 entries are reduced to distinct values by the two sets: 300 component versions and
  // 300 origin links, matching g.components.
  for (const std::string& text : v.bom) {
    Doc e = Parse(text);
    covered.insert(e.ComponentVersion);
    for (const Link& l : json::Elems(e.Meta_.Links))
      if (l.Rel == "vulnerabilities") origins.insert(l.Href);
  }
  EXPECT_EQ(covered.size(), 300u);  // every component version has entries
  EXPECT_EQ(origins.size(), 300u);  // each with its own origin

  std::string pid = data.projects[0].Id, vid = v.Id;
  auto server = StartServer(dir.Join("gen/data"));
  ASSERT_TRUE(server);
  httplib::Client client(server->base_url());
  auto auth = client.Post("/api/tokens/authenticate",
                          {{"Authorization", "token " + data.api_token}}, "", "application/json");
  ASSERT_TRUE(auth);
  httplib::Headers bearer = {{"Authorization", "Bearer " + Parse(auth->body).BearerToken}};
  std::vector<size_t> sizes;
  // Pages like a client that does not know the total: a page with fewer than 1000 items is the
  // last. 2500 entries give 1000, 1000 and 500; an exact multiple of 1000 would end with an empty
  // page.
  for (int offset = 0;; offset += 1000) {
    auto res =
        client.Get("/api/projects/" + pid + "/versions/" + vid +
                       "/vulnerable-bom-components?limit=1000&offset=" + std::to_string(offset),
                   bearer);
    ASSERT_TRUE(res);
    size_t n = json::Elems(Parse(res->body).Items).size();
    sizes.push_back(n);
    if (n < 1000) break;
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{1000, 1000, 500}));

  // The Brisq report names the scan; its direct items all have a licence.
  std::string state = ReadFile(dir.Join("gen/brisq/state.json"));
  EXPECT_NE(state.find("\"url\": \"{{BASE}}\""), std::string::npos);
  EXPECT_NE(state.find(dir.Join("gen/brisq/marrick")), std::string::npos);
  json::List<Doc> report;
  ASSERT_FALSE(json::Decode(
      ReadFile(dir.Join("gen/brisq/marrick/runs/2024-05-02-10-15-30-000/scan/bigshop-scan.json")),
      &report));
  // The report lists the direct dependencies alone, 30 as set in g.direct, while the scan results
  // below hold all 50 of g.brisq_items.
  ASSERT_EQ(json::Elems(report).size(), 30u);
  auto results = client.Get(report->at(0).Meta_.Href.substr(8) + "?limit=1000", bearer);
  ASSERT_TRUE(results);
  std::vector<Doc> items = ItemsOf(Parse(results->body));
  ASSERT_EQ(items.size(), 50u);
  size_t direct = 0;
  for (const Doc& item : items) {
    // Judges by the first path alone, unlike the sample scan test, which looks through all paths
    // of an item.
    if (json::Elems(item.DependencyTrees).at(0).value().size() != 2) continue;
    ++direct;
    // The inner call escapes the identifier, the outer one escapes the result for the query, so
    // ':' is sent as %253A.
    auto found = client.Get(
        "/api/components?limit=1000&q=" + FormEscape(FormEscape(item.ComponentIdentifier)), bearer);
    ASSERT_TRUE(found);
    std::vector<Doc> hits = ItemsOf(Parse(found->body));
    // The search matches parts of identifiers, so a generated identifier contained in another
    // would give more than one hit here.
    ASSERT_EQ(hits.size(), 1u) << item.ComponentIdentifier;
    EXPECT_EQ(hits[0].ComponentName, item.ComponentIdentifier);
    auto detail = client.Get(PathOf(hits[0].Version, server->base_url()), bearer);
    ASSERT_TRUE(detail);
    EXPECT_EQ(json::Elems(Parse(detail->body).License.Licenses).size(), 1u)
        << item.ComponentIdentifier;
  }
  EXPECT_EQ(direct, 30u);
  EXPECT_NE(
      ReadFile(dir.Join("gen/sagewise/marrick/runs/2024-05-02-10-15-30-000/status/status.json"))
          .find("\"projectName\": \"bigshop\""),
      std::string::npos);
}

// The program: base URL first on standard output, the ready file, and the
// counts on standard error after SIGTERM.
TEST(StandinProgram, PrintsItsBaseUrlAndStopsOnSigterm) {
  testsupport::TempDir dir;
  std::string ready = dir.Join("ready"), err_file = dir.Join("stderr");
  int out_pipe[2];
  ASSERT_EQ(pipe(out_pipe), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The program's standard output goes into the pipe, where the parent reads the base URL;
    // standard error goes to a file that is read after the exit.
    dup2(out_pipe[1], 1);
    int err_fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err_fd, 2);
    close(out_pipe[0]);
    std::string data = kExamples + "/data";
    execl(STANDIN_BINARY, STANDIN_BINARY, "--data", data.c_str(), "--port", "0", "--ready-file",
          ready.c_str(), "--token", "other-token", static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit skips the exit handlers and buffered output that the
    // child copied from the test process; the parent then sees an empty line and fails on the URL
    // check.
    _exit(127);
  }
  // The parent has to give up its write end, or its read would never see the end of the pipe if
  // the child died without printing a line.
  close(out_pipe[1]);
  std::string line;
  char c;
  while (read(out_pipe[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out_pipe[0]);
  ASSERT_EQ(line.substr(0, 17), "http://127.0.0.1:");
  // Read as soon as the URL line has arrived, so the program must have completed the ready file by
  // then.
  EXPECT_EQ(ReadFile(ready), line + "\n");
  {
    httplib::Client client(line);
    // Keep-alive puts both requests on one connection, which the expected count of one connection
    // at the end depends on.
    client.set_keep_alive(true);
    auto refused =
        client.Post("/api/tokens/authenticate", {{"Authorization", "token " + kSampleToken}}, "",
                    "application/json");
    ASSERT_TRUE(refused);
    // The token given on the command line replaces the data set's, so the sample token is refused.
    EXPECT_EQ(refused->status, 401);
    auto accepted = client.Post("/api/tokens/authenticate",
                                {{"Authorization", "token other-token"}}, "", "application/json");
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->status, 200);
  }
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The program has to handle SIGTERM and exit by itself; a process ended by the signal would fail
  // here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // waitpid has returned, so everything the program wrote to standard error is in the file. The
  // refused exchange counts as well, hence 2 requests.
  EXPECT_NE(ReadFile(err_file).find(R"({"requests":2,"connections":1})"), std::string::npos)
      << ReadFile(err_file);
}

}  // namespace standintest
