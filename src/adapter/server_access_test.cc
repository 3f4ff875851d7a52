/*
 * Checks the token exchange, the project lookup and the version lookup against real HTTP servers
 * started inside the test, looking at the request sent, the value or error given back and the log
 * lines. A test registers its routes on the fixture's server, calls Connect to start it and make
 * the client, then runs the lookup. Where one route serves several cases, its handler holds a
 * local variable by reference, and each case sets that variable before its call. The tests of a
 * raw exchange and of a closed port make their own server and point the client at it instead of
 * calling Connect.
 */
#include "adapter/server_access.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapter/entry_points.h"
#include "testing/fake_env.h"
#include "testing/log_capture.h"
#include "testing/loopback_server.h"
#include "testing/raw_http_server.h"

namespace adapter {
namespace {

using testsupport::LogCapture;
using testsupport::LoopbackServer;

// Both tokens contain "SECRET", the one word ExpectNoTokens searches for. A token without it would
// pass that check even when it was logged.
constexpr char kApiToken[] = "api-SECRET-1";
constexpr char kBearer[] = "bearer-SECRET-2";
constexpr char kVersionsPath[] = "/api/projects/P/versions";

// A handler answering `status` with `body` (none when empty).
LoopbackServer::Handler Answer(int status, std::string body) {
  // Status and body are captured by value because the handler is called long after Answer has
  // returned.
  return [status, body](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    // With an empty body set_content is not called, so no JSON content type is set for an answer
    // that has no content.
    if (!body.empty()) res.set_content(body, "application/json");
  };
}

std::string ProjectItem(const std::string& name) {
  return R"({"name":")" + name +
         R"(","_meta":{"href":"x","links":[{"rel":"versions","href":"https://h/api/projects/)" +
         name + R"(/versions"}]}})";
}

std::string VersionItem(const std::string& name) {
  return R"({"versionName":")" + name + R"(","_meta":{"href":"https://h/v/)" + name + R"("}})";
}

// Forwards to a real client and keeps the last request description.
class RecordingClient : public apiclient::APIClientImpl {
 public:
  // Only a reference is kept, so the real client must outlive this one.
  explicit RecordingClient(apiclient::APIClientImpl& real) : real_(real) {}
  util::Error DoReq(const apiclient::RequestMeta& req, const apiclient::Target& result,
                    const apiclient::Target& failure, apiclient::ResponsePtr* response) override {
    // Copied before forwarding, so the description is there even when the send fails, and it shows
    // the headers as they were before any transport touched them.
    last = req;
    return real_.DoReq(req, result, failure, response);
  }
  apiclient::RequestMeta last;

 private:
  apiclient::APIClientImpl& real_;
};

// GoogleTest makes a new fixture object for each test, so routes, client and captured lines do not
// carry over from one test to the next.
class ServerAccessTest : public ::testing::Test {
 protected:
  // Starts the server with the routes registered so far and makes the client.
  void Connect() {
    // An error object tests true when it holds a failure, so ASSERT_FALSE demands success here and
    // in the tests below. The address is read once the server has started.
    ASSERT_FALSE(server_.Start());
    util::Error err = newAPIClient(kServiceName, server_.base_url(), {}, &client_);
    ASSERT_FALSE(err) << err.message();
  }

  // No log line and no error text may hold either token.
  void ExpectNoTokens(const util::Error& err) {
    // Sees just the lines captured since the last Clear, so a loop that clears per case has to
    // call this before the next round.
    for (const std::string& line : logs_.Lines()) {
      EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    }
    EXPECT_EQ(err.message().find("SECRET"), std::string::npos) << err.message();
  }

  LoopbackServer server_;
  std::shared_ptr<apiclient::APIClientImpl> client_;
  LogCapture logs_;
};

// Read from the request as it came, so the two Accept lines are seen in the
// order sent.
TEST_F(ServerAccessTest, TokenExchangeSendsApiTokenAndGivesBearerToken) {
  testsupport::RawHttpServer raw(
      200, "application/json",
      R"({"bearerToken":"bearer-SECRET-2","expiresInMilliseconds":7200000})");
  ASSERT_FALSE(raw.Start());
  ASSERT_FALSE(newAPIClient(kServiceName, raw.base_url(), {}, &client_));
  std::string token;
  util::Error err = createBearerToken(*client_, kApiToken, &token);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(token, kBearer);
  // Comparing the whole list also proves that nothing else was logged during the exchange.
  EXPECT_EQ(logs_.Lines(), std::vector<std::string>{"info: Bearer token retrieved successfully"});
  ExpectNoTokens(err);

  ASSERT_EQ(raw.request_count(), 1u);
  testsupport::RecordedRequest req = raw.last_request();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/tokens/authenticate");
  EXPECT_EQ(req.HeaderValues("Authorization"), std::vector<std::string>{"token api-SECRET-1"});
  // The exchange sends two Accept values, the vendor type first; the lookup tests below expect a
  // single one.
  EXPECT_EQ(req.HeaderValues("Accept"),
            (std::vector<std::string>{"application/vnd.quarmondsoftware.user-4+json",
                                      "application/json"}));
  EXPECT_FALSE(req.HasHeader("Content-Type"));
  EXPECT_EQ(req.body, "");
}

TEST_F(ServerAccessTest, TokenExchangeFailureKeepsServerMessageInFront) {
  // The part shared by the cases: request description, status, service name.
  const std::string status_error =
      "Get Bearer Token: received unexpected response status code '401 Unauthorized' from "
      "Quarmond SCA API";
  // A server message goes in front of the status error, while a missing body or an empty
  // "errorMessage" leaves that error as it is. The last case holds per-cent signs and
  // placeholders, which must come out unchanged; using the message as a format string would garble
  // them.
  const struct {
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"errorMessage":"Invalid credentials","errorCode":"{core.rest.unauthorized}"})",
       "Invalid credentials: " + status_error},
      {"", status_error},
      {R"({"errorMessage":""})", status_error},
      {R"({"errorMessage":"quota 100% used, %s %v %d"})",
       "quota 100% used, %s %v %d: " + status_error},
  };
  std::string body;
  server_.Post("/api/tokens/authenticate",
               [&body](const httplib::Request&, httplib::Response& res) {
                 res.status = 401;
                 if (!body.empty()) res.set_content(body, "application/json");
               });
  Connect();
  for (const auto& c : cases) {
    body = c.body;
    logs_.Clear();
    // Starts non-empty to show that a refused exchange clears the output instead of leaving the
    // old token in it.
    std::string token = "stale";
    util::Error err = createBearerToken(*client_, kApiToken, &token);
    EXPECT_EQ(err.message(), c.want) << c.body;
    // Where a message was put in front, the status error must still be reachable alone as the
    // cause: "Invalid credentials: Get Bearer Token: ..." has "Get Bearer Token: ..." as its
    // cause.
    if (c.want != status_error) {
      EXPECT_EQ(err.cause().message(), status_error);
    }
    EXPECT_EQ(token, "");
    EXPECT_TRUE(logs_.Lines().empty()) << c.body;
    ExpectNoTokens(err);
  }
}

// A 204 answer gives an empty bearer token, which later requests carry as is.
TEST_F(ServerAccessTest, TokenExchangeWithoutContentGivesEmptyToken) {
  server_.Post("/api/tokens/authenticate", Answer(204, ""));
  server_.Get("/api/projects", Answer(200, "{\"items\":[" + ProjectItem("app") + "]}"));
  Connect();
  std::string token = "stale";
  util::Error err = createBearerToken(*client_, kApiToken, &token);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(token, "");
  EXPECT_EQ(logs_.Lines(), std::vector<std::string>{"info: Bearer token retrieved successfully"});

  // The lookup sends through this wrapper, so the header can be compared both as the request
  // describes it and as the server receives it.
  RecordingClient recording(*client_);
  json::List<links> found;
  err = getProjectData(recording, "app", token, &found);
  ASSERT_FALSE(err) << err.message();
  // Comparing the whole map also proves that "Authorization" is the only header set by the
  // request. "Bearer %s" with an empty token leaves the blank at the end.
  EXPECT_EQ(recording.last.Headers,
            (std::map<std::string, std::string>{{"Authorization", "Bearer "}}));
  // The server drops the trailing blank as optional white space.
  EXPECT_EQ(server_.last_request().HeaderValues("Authorization"),
            std::vector<std::string>{"Bearer"});
}

// An exact match wins even from second place. The comparison is case-sensitive, so "app" does not
// match "App" and the first item is taken with a warning. The third case shows that quotes in the
// searched name are escaped in the log line.
TEST_F(ServerAccessTest, ProjectSearchPrefersExactNameElseFirstItem) {
  const struct {
    std::string name;
    std::vector<std::string> items;
    std::string want_versions;  // href of the "versions" link returned
    std::string want_log;
  } cases[] = {
      {"app-ui",
       {"app", "app-ui"},
       "https://h/api/projects/app-ui/versions",
       "info: Project data retrieved successfully"},
      {"app",
       {"App"},
       "https://h/api/projects/App/versions",
       "warning: Could not find the exactly matched projcect name \"app\", using \"App\""},
      {"say \"hi\"",
       {"other", "more"},
       "https://h/api/projects/other/versions",
       "warning: Could not find the exactly matched projcect name \"say \\\"hi\\\"\", using "
       "\"other\""},
  };
  std::string answer;
  server_.Get("/api/projects", [&answer](const httplib::Request&, httplib::Response& res) {
    res.set_content(answer, "application/json");
  });
  Connect();
  for (const auto& c : cases) {
    answer = "{\"items\":[";
    // A comma goes before each item but the first, as JSON allows none at the end.
    for (size_t i = 0; i < c.items.size(); ++i) answer += (i ? "," : "") + ProjectItem(c.items[i]);
    answer += "]}";
    logs_.Clear();
    json::List<links> found;
    util::Error err = getProjectData(*client_, c.name, kBearer, &found);
    ASSERT_FALSE(err) << err.message();
    // This has to stop the test on a mismatch, since the next lines read the first element.
    ASSERT_EQ(json::Elems(found).size(), 1u) << c.name;
    EXPECT_EQ(found->front().Rel, "versions");
    EXPECT_EQ(found->front().Href, c.want_versions);
    EXPECT_EQ(logs_.Lines(), std::vector<std::string>{c.want_log});
    ExpectNoTokens(err);
  }
}

TEST_F(ServerAccessTest, ProjectSearchSendsEscapedNameAndBearer) {
  server_.Get("/api/projects", Answer(200, "{\"items\":[" + ProjectItem("my app") + "]}"));
  Connect();
  json::List<links> found;
  util::Error err = getProjectData(*client_, "my app", kBearer, &found);
  ASSERT_FALSE(err) << err.message();

  testsupport::RecordedRequest req = server_.last_request();
  EXPECT_EQ(req.method, "GET");
  // The query value is "name:my app" in form encoding: the colon becomes %3A and the blank becomes
  // "+".
  EXPECT_EQ(req.target, "/api/projects?q=name%3Amy+app");
  EXPECT_EQ(req.HeaderValues("Authorization"), std::vector<std::string>{"Bearer bearer-SECRET-2"});
  EXPECT_EQ(req.HeaderValues("Accept"),
            std::vector<std::string>{"application/vnd.quarmondsoftware.project-detail-4+json"});
  EXPECT_FALSE(req.HasHeader("Content-Type"));
}

TEST_F(ServerAccessTest, ProjectSearchWithoutItemsIsNotFound) {
  std::string answer;
  server_.Get("/api/projects", [&answer](const httplib::Request&, httplib::Response& res) {
    res.set_content(answer, "application/json");
  });
  Connect();
  // An empty list, an absent field and a null all count as no project found, although the status
  // is 200.
  for (std::string body : {R"({"items":[]})", "{}", R"({"items":null})"}) {
    answer = body;
    // Filled beforehand, and expected to end with no value at all rather than as an empty list.
    json::List<links> found = std::vector<links>{{"stale", "stale"}};
    util::Error err = getProjectData(*client_, "my app", kBearer, &found);
    EXPECT_EQ(err.message(),
              "No Quarmond SCA project found in Quarmond SCA server with the given project name: "
              "my app Make sure that the project exists and you have access to it.\n")
        << body;
    EXPECT_FALSE(found.has_value());
  }
}

TEST_F(ServerAccessTest, ProjectSearchRefusalCarriesServerMessage) {
  server_.Get("/api/projects", Answer(401, R"({"errorMessage":"Token expired"})"));
  Connect();
  json::List<links> found;
  util::Error err = getProjectData(*client_, "app", kBearer, &found);
  // From front to back: the server's message, the request description, the status and the service
  // name.
  EXPECT_EQ(err.message(),
            "Token expired: Get Project: received unexpected response status code '401 "
            "Unauthorized' from Quarmond SCA API");
  EXPECT_FALSE(found.has_value());
  ExpectNoTokens(err);
}

// A shared beginning is no match: with "1.0.0" listed first, "1.0" is still taken from second
// place, and when it is absent "1.0.0" is used only as the first item, with a warning that also
// names the versions path.
TEST_F(ServerAccessTest, VersionSearchPrefersExactNameElseFirstItem) {
  const struct {
    std::string name;
    std::vector<std::string> items;
    std::string want;
    std::string want_log;
  } cases[] = {
      {"1.0", {"1.0.0", "1.0"}, "https://h/v/1.0", "info: Version data retrieved successfully"},
      {"1.0",
       {"1.0.0", "2.0"},
       "https://h/v/1.0.0",
       "warning: Could not find the exactly matched version name \"1.0\" from "
       "\"/api/projects/P/versions\", using \"1.0.0\""},
      {"Main",
       {"main"},
       "https://h/v/main",
       "warning: Could not find the exactly matched version name \"Main\" from "
       "\"/api/projects/P/versions\", using \"main\""},
  };
  std::string answer;
  server_.Get(kVersionsPath, [&answer](const httplib::Request&, httplib::Response& res) {
    res.set_content(answer, "application/json");
  });
  Connect();
  for (const auto& c : cases) {
    answer = "{\"items\":[";
    for (size_t i = 0; i < c.items.size(); ++i) answer += (i ? "," : "") + VersionItem(c.items[i]);
    answer += "]}";
    logs_.Clear();
    std::string href;
    util::Error err = getVersionData(*client_, kVersionsPath, c.name, kBearer, &href);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(href, c.want);
    EXPECT_EQ(logs_.Lines(), std::vector<std::string>{c.want_log});
  }

  // Belongs to the last case of the loop, hence "Main" in the query.
  testsupport::RecordedRequest req = server_.last_request();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/api/projects/P/versions?q=versionName%3AMain");
  EXPECT_EQ(req.HeaderValues("Authorization"), std::vector<std::string>{"Bearer bearer-SECRET-2"});
  EXPECT_EQ(req.HeaderValues("Accept"),
            std::vector<std::string>{"application/vnd.quarmondsoftware.project-detail-5+json"});
  EXPECT_FALSE(req.HasHeader("Content-Type"));
}

TEST_F(ServerAccessTest, VersionSearchErrors) {
  const std::string status_error =
      "Get Version Data: received unexpected response status code '403 Forbidden' from Quarmond "
      "SCA API";
  const struct {
    int status;
    std::string body;
    std::string want;
    // Whether the error has a cause: so for the one with the server's message in front, but not
    // for the not-found text or the text that names the path.
    bool keeps_cause;
  } cases[] = {
      {200, R"({"items":[]})",
       "No version found in Quarmond SCA server (/api/projects/P/versions) with the given project "
       "version: 1.0 Make sure that the version exists\n",
       false},
      {403, R"({"errorMessage":"No access to 50% of P"})", "No access to 50% of P: " + status_error,
       true},
      {403, "", "get version from /api/projects/P/versions failed: " + status_error, false},
  };
  // Placeholder values; each case sets both variables before its request, and the handler reads
  // them by reference.
  int status = 0;
  std::string body;
  server_.Get(kVersionsPath, [&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    if (!body.empty()) res.set_content(body, "application/json");
  });
  Connect();
  for (const auto& c : cases) {
    status = c.status;
    body = c.body;
    std::string href = "stale";
    util::Error err = getVersionData(*client_, kVersionsPath, "1.0", kBearer, &href);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(bool(err.cause()), c.keeps_cause) << c.want;
    // The output is cleared on a not-found answer as well as on a refusal.
    EXPECT_EQ(href, "");
    ExpectNoTokens(err);
  }
}

TEST_F(ServerAccessTest, VersionSearchTransportFailureNamesPath) {
  // The server is started to obtain an address and then stopped, so the client connects to a port
  // where nothing listens any more.
  LoopbackServer closed;
  ASSERT_FALSE(closed.Start());
  std::string url = closed.base_url();
  closed.Stop();
  ASSERT_FALSE(newAPIClient(kServiceName, url, {}, &client_));

  std::string href;
  util::Error err = getVersionData(*client_, kVersionsPath, "1.0", kBearer, &href);
  const std::string prefix = "get version from /api/projects/P/versions failed: ";
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().substr(0, prefix.size()), prefix) << err.message();
  // The transport's own words can differ between systems, so the test asks only that some text
  // follows the prefix.
  EXPECT_GT(err.message().size(), prefix.size());
  EXPECT_FALSE(err.cause());
  ExpectNoTokens(err);
}

// Without an Env both lookups reach the client through the getDoReq slot.
TEST_F(ServerAccessTest, LookupsGoThroughDoReqSlot) {
  server_.Get("/api/projects", Answer(200, "{\"items\":[" + ProjectItem("app") + "]}"));
  server_.Get(kVersionsPath, Answer(200, "{\"items\":[" + VersionItem("1.0") + "]}"));
  Connect();
  testsupport::FakeEnv env;
  // Both lookups must run while this guard lives, as they are given no Env of their own.
  testsupport::ScopedEnv guard(env);
  json::List<links> project_links;
  util::Error err = getProjectData(*client_, "app", kBearer, &project_links);
  EXPECT_FALSE(err) << err.message();
  std::string href;
  err = getVersionData(*client_, kVersionsPath, "1.0", kBearer, &href);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(href, "https://h/v/1.0");
  // One "doreq" for each lookup, in call order. The two requests counted at the server show that
  // the fake hands out a function that really sends.
  EXPECT_EQ(env.calls(), (std::vector<std::string>{"doreq", "doreq"}));
  EXPECT_EQ(server_.requests().size(), 2u);
}

}  // namespace
}  // namespace adapter
