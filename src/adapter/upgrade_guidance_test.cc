// The two guidance lookups against a real HTTPS server on loopback: what
// each kind of answer gives.
#include "adapter/upgrade_guidance.h"

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "adapter/server_access.h"
#include "apiclient/transport.h"
#include "testing/loopback_server.h"

namespace adapter {
namespace {

// Puts each canned answer through both lookups, which must give the same versions or the same
// error text, and then checks the two requests the server saw.
TEST(UpgradeGuidanceTest, AnswersGiveVersionsOrErrors) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error;  // empty: none
    // Compared only when the lookup gives no error, so the refused cases leave them empty.
    std::string short_term, long_term;
  } cases[] = {
      {"both", 200,
       R"({"componentName":"c","shortTerm":{"versionName":"1.2.4"},"longTerm":{"versionName":"2.0.0"}})",
       "", "1.2.4", "2.0.0"},
      {"short term only", 200, R"({"shortTerm":{"versionName":"1.2.4"}})", "", "1.2.4", ""},
      {"long term only", 200, R"({"longTerm":{"versionName":"2.0.0"},"extra":[1]})", "", "",
       "2.0.0"},
      {"no content", 204, "", "", "", ""},
      {"success declaring an empty body", 200, "", "", "", ""},
      {"refused with a server message", 404, R"({"errorMessage":"No guidance for 100% of it"})",
       "No guidance for 100% of it: Get vulnerable BOM upgrade guidance: received unexpected "
       "response status code '404 Not Found' from Quarmond SCA API",
       "", ""},
      {"refused without a body", 404, "",
       "Get vulnerable BOM upgrade guidance: received unexpected response status code '404 Not "
       "Found' from Quarmond SCA API",
       "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case keeps the request log to that case's two lookups.
    testsupport::LoopbackServer server(testsupport::LoopbackServer::Scheme::kHttps);
    server.Get("/api/components/.*", [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      // A 204 answer has no body, so it goes out without content or a content type.
      if (c.status == 204) return;
      res.set_content(c.body, c.status == 200
                                  ? "application/vnd.quarmondsoftware.component-detail-5+json"
                                  : "application/json");
    });
    ASSERT_FALSE(server.Start());
    apiclient::TransportOptions trusting;
    // The client has to trust the loopback server's own certificate authority, or the HTTPS
    // connection would fail before any answer is read.
    trusting.CAFile = server.ca_file();
    std::shared_ptr<apiclient::APIClientImpl> client;
    ASSERT_FALSE(apiclient::New(kServiceName, server.base_url(),
                                {apiclient::WithHTTPClient(apiclient::NewHTTPClient(trusting))},
                                &client));

    const std::string address = server.base_url() + "/api/components/c1/versions/v1";
    // The generic lookup runs first and the origin one second; the checks on reqs[0] and reqs[1]
    // rely on this order.
    for (bool origin : {false, true}) {
      quarmondUpgradeGuidance guidance;
      // A leftover value shows whether a successful lookup clears the record: with "long term
      // only" or a 204 answer, ShortTerm must come back empty and not as "stale".
      guidance.ShortTerm.VersionName = "stale";
      util::Error err = origin
                            ? getUpgradeGuidanceFromOrigin(*client, "bt", address, "o1", &guidance)
                            : getUpgradeGuidance(*client, "bt", address, &guidance);
      // Also covers success, where the expected message is the empty string.
      EXPECT_EQ(err.message(), c.error) << origin;
      if (!err) {
        EXPECT_EQ(guidance.ShortTerm.VersionName, c.short_term);
        EXPECT_EQ(guidance.LongTerm.VersionName, c.long_term);
      }
    }
    auto reqs = server.requests();
    // Exactly two requests means one per lookup, with no repeat after a 404. ASSERT guards the
    // indexing below.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].path, "/api/components/c1/versions/v1/upgrade-guidance");
    EXPECT_EQ(reqs[1].path, "/api/components/c1/versions/v1/origins/o1/upgrade-guidance");
    for (const auto& r : reqs) {
      EXPECT_EQ(r.method, "GET");
      EXPECT_EQ(r.HeaderValue("Authorization"), "Bearer bt");
      // Both lookups ask for the same media type, whatever type the answer then has.
      EXPECT_EQ(r.HeaderValue("Accept"),
                "application/vnd.quarmondsoftware.component-detail-5+json");
      EXPECT_TRUE(r.query.empty());
      EXPECT_TRUE(r.body.empty());
    }
  }
}

}  // namespace
}  // namespace adapter
