// The run configuration: what main reads from the environment, and the
// client made from it: the CA file reaching the transport with nothing set
// in the environment, the request trace, and one send per attempt under
// the retries.
#include "adapter/run_config.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "adapter/server_access.h"
#include "testing/loopback_server.h"
#include "testing/scripted_http_server.h"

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
  EXPECT_EQ(config.transfer_threads, 0);  // the cores decide
  EXPECT_TRUE(ClientOptions(config).empty());

  // Transfer threads: a whole number from 0 (the cores decide, as unset) to
  // 16; 1 switches them off.
  env = {{"QUARMOND_SCA_TRANSFER_THREADS", "1"}};
  ASSERT_FALSE(ReadRunConfig(getenv, &config));
  EXPECT_EQ(config.transfer_threads, 1);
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

// QUARMOND_SCA_TRACE is 1 (a writer), 0 or empty (none); anything else is
// the read's error and leaves the configuration as it was.
TEST(RunConfigTest, TraceIsOnForOneOffForZeroAndRefusedOtherwise) {
  struct Case {
    const char* value;  // null: unset
    bool on;
    std::string want_err;
  };
  const Case cases[] = {
      {"1", true, ""},
      {"0", false, ""},
      {"", false, ""},
      {nullptr, false, ""},
      {"yes", true, "QUARMOND_SCA_TRACE must be 0 or 1, not \"yes\""},
      {"1 ", true, "QUARMOND_SCA_TRACE must be 0 or 1, not \"1 \""},
      {"01", true, "QUARMOND_SCA_TRACE must be 0 or 1, not \"01\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    auto getenv = [&c](const char* name) -> const char* {
      return std::string(name) == "QUARMOND_SCA_TRACE" ? c.value : nullptr;
    };
    RunConfig config;
    config.trace = [](std::string_view) {};  // as a run with the trace on left it
    util::Error err = ReadRunConfig(getenv, &config);
    EXPECT_EQ(err.message(), c.want_err);
    EXPECT_EQ(static_cast<bool>(config.trace), c.on);
    // The trace needs a transport of its own.
    EXPECT_EQ(ClientOptions(config).size(), c.on ? 1u : 0u);
  }
}

// Through the run's client, the trace names each attempt: the first, a
// retry after a refusal, one sent ahead.
TEST(RunConfigTest, TraceNamesRetriesAndRequestsSentAhead) {
  testsupport::LoopbackServer server;
  std::atomic<int> calls{0};
  server.Get("/x", [&calls](const httplib::Request&, httplib::Response& res) {
    if (calls++ == 0) res.status = 503;
    res.set_content("{}", "application/json");
  });
  ASSERT_FALSE(server.Start());
  std::vector<std::string> lines;
  RunConfig config;
  config.requests.parallel_requests = 2;
  config.requests.retries = 1;
  config.backoff_random = [] { return 0.0; };
  config.trace = [&lines](std::string_view line) { lines.emplace_back(line); };
  std::shared_ptr<apiclient::APIClientImpl> client;
  ASSERT_FALSE(apiclient::New(kServiceName, server.base_url(), ClientOptions(config), &client));
  apiclient::RequestMeta req;
  req.Description = "Get X";
  req.Path = "/x";
  json::Any result;
  ASSERT_FALSE(client->DoReq(req, apiclient::Target::Of(&result), apiclient::Target()));
  client->Expect(req, nullptr);
  ASSERT_FALSE(client->DoReq(req, apiclient::Target::Of(&result), apiclient::Target()));
  ASSERT_EQ(lines.size(), 3u);
  const std::string x = "trace: GET " + server.base_url() + "/x ";
  EXPECT_EQ(lines[0].rfind(x + "attempt=first status=503 ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind(x + "attempt=retry 1 status=200 ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind(x + "attempt=ahead status=200 ", 0), 0u) << lines[2];
}

// A request whose connection closes before any answer goes on the wire
// once per attempt, on a reused connection as on a fresh one, sequentially
// and with several in flight: with three retries the server sees it four
// times, and the failure reads the same.
TEST(RunConfigTest, RequestLeftUnansweredGoesOncePerAttempt) {
  testsupport::ScriptedHttpServer server([](const testsupport::ScriptedRequest& r) {
    if (r.path == "/drop") return testsupport::ScriptedReply{"", testsupport::End::kClose};
    return testsupport::ScriptedReply{testsupport::Answer(200, "application/json", "{}")};
  });
  ASSERT_FALSE(server.Start());
  for (int parallel : {1, 4}) {
    SCOPED_TRACE(parallel);
    RunConfig config;
    config.requests.parallel_requests = parallel;
    config.requests.retries = 3;
    config.backoff_random = [] { return 0.0; };
    std::shared_ptr<apiclient::APIClientImpl> client;
    ASSERT_FALSE(apiclient::New(kServiceName, server.base_url(), ClientOptions(config), &client));
    apiclient::RequestMeta req;
    req.Description = "Get X";
    req.Path = "/ok";
    json::Any result;
    ASSERT_FALSE(client->DoReq(req, apiclient::Target::Of(&result), apiclient::Target()));
    const size_t before = server.request_count("/drop");
    req.Path = "/drop";
    util::Error err = client->DoReq(req, apiclient::Target::Of(&result), apiclient::Target());
    EXPECT_EQ(err.message(), "GET \"" + server.base_url() + "/drop\": Empty reply from server");
    EXPECT_EQ(server.request_count("/drop") - before, 4u);
  }
}

// The run limit: Go's way of writing durations, more than zero; a bad value
// names the variable and the value, as the other variables do.
TEST(RunConfigTest, ReadsTheRunLimitAsADuration) {
  using std::chrono::milliseconds;
  using std::chrono::minutes;
  using std::chrono::seconds;
  struct Case {
    const char* text;
    bool want_ok;
    util::Duration want;
  };
  const Case cases[] = {
      {"90s", true, seconds(90)},
      {"15m", true, minutes(15)},
      {"1h30m", true, minutes(90)},
      {"1.5h", true, minutes(90)},
      {"2m30.5s", true, milliseconds(150500)},
      {"500ms", true, milliseconds(500)},
      {"1h0m0s", true, minutes(60)},
      {".5s", true, milliseconds(500)},
      {"100000h", true, std::chrono::hours(100000)},
      {"100001h", false, {}},
      {"99999999999999999999h", false, {}},
      {"0s", false, {}},
      {"0", false, {}},
      {"90", false, {}},
      {"s", false, {}},
      {"-5m", false, {}},
      {"5 m", false, {}},
      {"15min", false, {}},
      {"1d", false, {}},
      {" 90s", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    util::Duration got{};
    EXPECT_EQ(ParseDuration(c.text, &got), c.want_ok);
    if (c.want_ok) {
      EXPECT_EQ(got, c.want);
    }
  }

  std::map<std::string, std::string> env = {{"QUARMOND_SCA_RUN_TIMEOUT", "1h30m"}};
  auto getenv = [&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  RunConfig config;
  ASSERT_FALSE(ReadRunConfig(getenv, &config));
  EXPECT_EQ(config.run_timeout, minutes(90));
  EXPECT_EQ(ClientOptions(config).size(), 1u);
  env = {{"QUARMOND_SCA_RUN_TIMEOUT", "15 minutes"}, {"TERM", "xterm"}};
  EXPECT_EQ(ReadRunConfig(getenv, &config).message(),
            "QUARMOND_SCA_RUN_TIMEOUT must be a duration such as 90s, 15m or 1h30m, not \"15 "
            "minutes\"");
  EXPECT_EQ(config.run_timeout, minutes(90));
  EXPECT_EQ(config.console.term, "");
  env = {{"QUARMOND_SCA_RUN_TIMEOUT", ""}};
  ASSERT_FALSE(ReadRunConfig(getenv, &config));
  EXPECT_EQ(config.run_timeout, util::Duration::zero());
  EXPECT_TRUE(ClientOptions(config).empty());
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
      ASSERT_FALSE(apiclient::New(kServiceName, server.base_url(), ClientOptions(config), &client));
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
