/*
 * Checks URL handling from single functions up to whole requests. The request tests parse a base
 * address, fill a RequestMeta and pass both to buildRequest, then compare the target's wire text
 * or the error message. The remaining tests call the parser, the dot-segment remover, Origin and
 * the form encoders directly. Most are tables whose loops print the failing input. An error object
 * tests as true when it holds an error, so ASSERT_FALSE around a call means that it must succeed.
 */
#include "apiclient/url.h"

#include <gtest/gtest.h>

#include "apiclient/query.h"
#include "apiclient/request.h"

namespace apiclient {
namespace {

// `want` is the complete text of WireString(), so a row also pins the order and escaping of the
// query.
struct BuildCase {
  const char* base;
  const char* path;
  std::map<std::string, QueryValue> params;
  const char* want;
};

// Two groups of rows are easy to confuse. Without string parameters the query keeps its order and
// spelling, as in "z=1&a=2;b=[3]". Once a string or a non-empty list is added, the query is
// rebuilt sorted by key, with values of one key in order: "b=2&a=1&b=1" plus a=0 gives
// "a=1&a=0&b=2&b=1". Integer and boolean parameters add nothing.
TEST(BuildRequestTest, JoinsResolvesAndEncodesTheURL) {
  const BuildCase cases[] = {
      {"https://h.test/", "/api/projects/", {}, "https://h.test/api/projects"},
      {"https://h.test", "api/components", {}, "https://h.test/api/components"},
      {"https://h.test/prefix",
       "https://o.test/prefix/api/x",
       {},
       "https://o.test/prefix/prefix/api/x"},
      {"https://h.test/base/", "a/./b/../c//d/", {}, "https://h.test/base/a/c/d"},
      {"https://h.test/b", "../../x", {}, "https://h.test/x"},
      {"https://h.test/api", "", {}, "https://h.test/api"},
      {"https://h.test", "", {}, "https://h.test/"},
      // The base URL's query and fragment are not carried over.
      {"https://h.test/api?x=1#f", "projects", {}, "https://h.test/api/projects"},
      {"https://h.test/api?x=1", "", {}, "https://h.test/api"},
      // A network-path reference keeps its own authority, the base scheme.
      {"https://h.test/b", "//o.test:8080/x", {}, "https://o.test:8080/b/x"},
      {"https://u:p@h.test/", "x", {}, "https://u:p@h.test/x"},
      {"HTTPS://h.test/", "x", {}, "https://h.test/x"},
      // Escapes are kept as written; bytes a URL cannot hold are escaped.
      {"https://h.test/", "a%2Fb/c d/\xC3\xA9", {}, "https://h.test/a%2Fb/c%20d/%C3%A9"},
      {"https://h.test/", "x?z=1&a=2;b=[3]", {}, "https://h.test/x?z=1&a=2;b=[3]"},
      {"https://h.test/", "x?a b", {}, "https://h.test/x?a%20b"},
      {"https://h.test/", "x?", {}, "https://h.test/x?"},
      {"https://h.test/",
       "x?limit=10",
       {{"offset", std::string("0")}},
       "https://h.test/x?limit=10&offset=0"},
      {"https://h.test/",
       "x?b=2&a=1&b=1",
       {{"a", std::string("0")}},
       "https://h.test/x?a=1&a=0&b=2&b=1"},
      {"https://h.test/", "x", {{"q", std::string("name:x y")}}, "https://h.test/x?q=name%3Ax+y"},
      {"https://h.test/", "x", {{"n", int64_t{5}}, {"f", true}}, "https://h.test/x"},
      {"https://h.test/", "x?z=1", {{"n", int64_t{5}}}, "https://h.test/x?z=1"},
      {"https://h.test/",
       "x",
       {{"l", std::vector<std::string>{"2", "1"}}, {"e", std::vector<std::string>{}}},
       "https://h.test/x?l=2&l=1"},
      // Pairs with a bad escape are dropped; "+" and escapes are decoded and re-encoded.
      {"https://h.test/",
       "x?a=%zz&b=c+d%7e&&=v",
       {{"c", std::string("~")}},
       "https://h.test/x?=v&b=c+d~&c=~"},
  };
  // Every row starts from a fresh base, request and result, so nothing carries over between rows.
  // No method is set, which is why GET is expected throughout.
  for (const BuildCase& c : cases) {
    URL base;
    ASSERT_FALSE(ParseURL(c.base, &base)) << c.base;
    RequestMeta req;
    req.Path = c.path;
    req.QueryParams = c.params;
    BuiltRequest built;
    ASSERT_FALSE(buildRequest(base, req, &built)) << c.path;
    EXPECT_EQ(built.Target.WireString(), c.want) << c.base << " + " << c.path;
    EXPECT_EQ(built.Method, "GET");
  }
}

TEST(BuildRequestTest, KeepsCredentialsFromAbsoluteTargetsWithoutHost) {
  URL base;
  ASSERT_FALSE(ParseURL("https://h.test/", &base));
  for (const char* path : {"https:evil.test/x", "https:///evil.test/x", "http:evil.test"}) {
    RequestMeta req;
    req.Description = "Get";
    req.Path = path;
    req.Headers = {{"Authorization", "Bearer t"}};
    BuiltRequest built;
    util::Error err = buildRequest(base, req, &built);
    ASSERT_TRUE(err) << path;
    // The searched text stops at "http" so that it matches the http and the https rows alike.
    EXPECT_NE(err.message().find("refusing to send credentials to http"), std::string::npos)
        << err.message();
    // Repeats the call with only the headers removed, which shows that the refusal depends on the
    // Authorization header and not on the path.
    req.Headers.clear();
    EXPECT_FALSE(buildRequest(base, req, &built)) << path;  // nothing secret, nothing refused
  }
}

TEST(ParseURLTest, RefusesOnlyWhatCannotBeAReference) {
  const std::pair<const char*, const char*> cases[] = {
      {":x", "parse \":x\": missing protocol scheme"},
      {"a%zzb", "parse \"a%zzb\": invalid URL escape \"%zz\""},
      {"x/%4", "parse \"x/%4\": invalid URL escape \"%4\""},
      {"https://h.test:8o/", "parse \"https://h.test:8o/\": invalid port \":8o\" after host"},
      {"https://h test/", "parse \"https://h test/\": invalid character \" \" in host name"},
      {"a:b/c:d", ""},  // a scheme "a"
      {"1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon"},
      {"x\ny", "parse \"x\\ny\": invalid control character in URL"},
      {"", ""},
      {"just some text", ""},
      {"https://[::1]:8443/x", ""},
      {"?only=query#and-fragment", ""},
  };
  // An empty `want` stands for success, since a call without an error yields an empty message. The
  // full text is compared, so the quoting of the input is tested too.
  for (const auto& [text, want] : cases) {
    URL u;
    util::Error err = ParseURL(text, &u);
    EXPECT_EQ(err.message(), want) << text;
  }
}

// Uses one URL with every component present. String() must give the input back apart from the
// scheme's case, while Redacted() also drops the fragment.
TEST(ParseURLTest, SplitsComponents) {
  URL u;
  ASSERT_FALSE(ParseURL("HTTPS://user:pw@[::1]:8443/a/b?c=d#e", &u));
  EXPECT_EQ(u.Scheme, "https");
  EXPECT_EQ(u.User, "user:pw");
  EXPECT_EQ(u.Host, "[::1]");
  EXPECT_EQ(u.Port, "8443");
  EXPECT_EQ(u.Path, "/a/b");
  EXPECT_EQ(u.RawQuery, "c=d");
  EXPECT_EQ(u.Fragment, "e");
  EXPECT_EQ(u.String(), "https://user:pw@[::1]:8443/a/b?c=d#e");
  EXPECT_EQ(u.Redacted(), "https://xxxxx@[::1]:8443/a/b?c=d");
}

// Covers a relative path that stays relative, ".." at the root, and a final ".." that leaves its
// slash behind.
TEST(URLTest, RemovesDotSegmentsAsTheRFCExamples) {
  EXPECT_EQ(RemoveDotSegments("/a/b/c/./../../g"), "/a/g");
  EXPECT_EQ(RemoveDotSegments("mid/content=5/../6"), "mid/6");
  EXPECT_EQ(RemoveDotSegments("/../x"), "/x");
  EXPECT_EQ(RemoveDotSegments("/a/.."), "/");
}

// The port 443 appears under both schemes because it may be dropped only for https; "0443" must
// count as the same port.
TEST(URLTest, OriginNormalisesCaseAndDefaultPorts) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://H.Test:443/x", "https://h.test"},   {"http://h.test:80", "http://h.test"},
      {"http://h.test:443", "http://h.test:443"},   {"https://h.test:0443", "https://h.test"},
      {"https://[::1]:8443", "https://[::1]:8443"}, {"relative/path", ""},
  };
  for (const auto& [text, want] : cases) {
    URL u;
    ASSERT_FALSE(ParseURL(text, &u));
    EXPECT_EQ(Origin(u), want) << text;
  }
}

TEST(QueryTest, FormEscapesBytesOutsideTheUnreservedSet) {
  EXPECT_EQ(FormEscape("aZ09-_.~ :/?&=+%\xC3\xA9"), "aZ09-_.~+%3A%2F%3F%26%3D%2B%25%C3%A9");
  // Keys sort by byte value, so "B" (0x42) comes before "a" (0x61), and the two "b" pairs keep
  // their given order, 1 before 0.
  EXPECT_EQ(EncodeForm({{"b", "1"}, {"a", "2"}, {"b", "0"}, {"B", "x"}}), "B=x&a=2&b=1&b=0");
  // Sorting looks at the raw key: 0xC3 is above "z" (0x7A), whereas the escaped form would begin
  // with "%" (0x25) and come first.
  EXPECT_EQ(EncodeForm({{"\xC3\xA9", "1"}, {"z", "2"}}), "z=2&%C3%A9=1");  // byte order
}

}  // namespace
}  // namespace apiclient
