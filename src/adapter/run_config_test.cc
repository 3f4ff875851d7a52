// The run configuration: what main reads from the environment, and the CA
// file of it reaching the transport with nothing set in the environment.
#include "adapter/run_config.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "adapter/server_access.h"
#include "testing/loopback_server.h"

namespace adapter {
namespace {

TEST(RunConfigTest, ReadsEveryVariableAndLeavesTheConfigurationOnABadOne) {
  std::map<std::string, std::string> env = {
      {"QUARMOND_SCA_PARALLEL_REQUESTS", "8"},
      {"QUARMOND_SCA_RETRIES", "2"},
      {"SSL_CERT_FILE", "/ca/file.pem"},
      {"SSL_CERT_DIR", "/ca/one:/ca/two"},
      {"NO_COLOR", "1"},
      {"TERM", "dumb"},
      {"QUARMOND_SCA_TRANSFER_THREADS", "3"},
  };
  auto getenv = [&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  RunConfig config;
  ASSERT_FALSE(ReadRunConfig(getenv, &config));
  EXPECT_EQ(config.requests.parallel_requests, 8);
  EXPECT_EQ(config.requests.retries, 2);
  EXPECT_EQ(config.ca_file, "/ca/file.pem");
  EXPECT_EQ(config.ca_dir, "/ca/one:/ca/two");
  EXPECT_EQ(config.console.no_color, "1");
  EXPECT_EQ(config.console.term, "dumb");
  EXPECT_EQ(config.transfer_threads, 3);

  // A bad request variable is the whole read's error; nothing is taken.
  env = {{"QUARMOND_SCA_RETRIES", "11"}, {"SSL_CERT_FILE", "/other.pem"}};
  util::Error err = ReadRunConfig(getenv, &config);
  EXPECT_EQ(err.message(), "QUARMOND_SCA_RETRIES must be a whole number from 0 to 10, not \"11\"");
  EXPECT_EQ(config.ca_file, "/ca/file.pem");
  EXPECT_EQ(config.requests.retries, 2);

  // Unset variables read as empty, and make the client exactly as the
  // defaults do: no option at all.
  env.clear();
  ASSERT_FALSE(ReadRunConfig(getenv, &config));
  EXPECT_EQ(config.ca_file, "");
  EXPECT_EQ(config.console.term, "");
  EXPECT_EQ(config.transfer_threads, 1);
  EXPECT_TRUE(clientOptions(config).empty());

  // Transfer threads: a whole number from 0 (the cores decide) to 16, or unset.
  env = {{"QUARMOND_SCA_TRANSFER_THREADS", "0"}};
  ASSERT_FALSE(ReadRunConfig(getenv, &config));
  EXPECT_EQ(config.transfer_threads, 0);
  for (const char* bad : {"17", "2x", " 2", "-1", "99999999999"}) {
    env = {{"QUARMOND_SCA_TRANSFER_THREADS", bad}};
    util::Error err = ReadRunConfig(getenv, &config);
    EXPECT_EQ(
        err.message(),
        std::string("QUARMOND_SCA_TRANSFER_THREADS must be a whole number from 0 to 16, not \"") +
            bad + "\"");
    EXPECT_EQ(config.transfer_threads, 0);
  }
}

// The client made from a configuration trusts its CA file, sequential and
// concurrent alike, although SSL_CERT_FILE is unset; without the file the
// same server is refused before any request reaches it.
TEST(RunConfigTest, CAFileReachesTheTransportWithoutTheEnvironment) {
  testsupport::LoopbackServer server(testsupport::LoopbackServer::Scheme::kHttps);
  server.Post("/api/tokens/authenticate", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"bearerToken":"bearer-1","expiresInMilliseconds":60000})",
                    "application/json");
  });
  ASSERT_FALSE(server.Start());
  const char* saved = std::getenv("SSL_CERT_FILE");
  const std::string saved_value = saved ? saved : "";
  unsetenv("SSL_CERT_FILE");
  for (int parallel : {1, 4}) {
    for (bool trusted : {true, false}) {
      SCOPED_TRACE(std::to_string(parallel) + (trusted ? " trusted" : " untrusted"));
      RunConfig config;
      config.requests.parallel_requests = parallel;
      if (trusted) config.ca_file = server.ca_file();
      std::shared_ptr<apiclient::APIClientImpl> client;
      ASSERT_FALSE(apiclient::New(kServiceName, server.base_url(), clientOptions(config), &client));
      std::string bearer;
      util::Error err = createBearerToken(*client, "api-token", &bearer);
      EXPECT_EQ(!err, trusted) << err.message();
      EXPECT_EQ(bearer, trusted ? "bearer-1" : "");
    }
  }
  EXPECT_EQ(server.request_count(), 2u);
  if (saved) setenv("SSL_CERT_FILE", saved_value.c_str(), 1);
}

}  // namespace
}  // namespace adapter
