// DoReq against a real loopback server, over HTTP and over HTTPS (the test
// certificate trusted through the CAFile option), each with the sequential and
// with the concurrent HTTP client: every rule of a request holds for both.
#include "apiclient/client.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "json/record.h"
#include "testing/log_capture.h"
#include "testing/loopback_server.h"
#include "testing/raw_http_server.h"
#include "util/strings.h"

namespace apiclient {
namespace {

using testsupport::LoopbackServer;

struct Named {
  std::string Name;
  int64_t Count = 0;
};
JSON_RECORD(Named, JSON_FIELD(Name, "name"), JSON_FIELD(Count, "count,omitempty"));

struct Failure {
  std::string ErrorMessage;
};
JSON_RECORD(Failure, JSON_FIELD(ErrorMessage, "errorMessage"));

// Canned answers served under /r/<name>.
struct Canned {
  int status;
  const char* content_type;  // none when null
  std::string body;
};
const std::map<std::string, Canned>& CannedReplies() {
  static const std::map<std::string, Canned> replies = {
      {"no-content", {204, nullptr, ""}},
      {"created-untyped", {201, nullptr, ""}},
      {"created-json-empty", {201, "application/json", ""}},
      {"not-found", {404, "application/json", R"({"errorMessage":"no such project","name":"x"})"}},
      {"not-found-untyped", {404, nullptr, ""}},
      {"server-error", {500, "text/html", "<html><body>down</body></html>"}},
      {"octet", {200, "application/octet-stream", std::string("\x00\x01{", 3)}},
      {"zip", {200, "application/zip", "PK\x03\x04"}},
      {"caps", {200, "APPLICATION/JSON; charset=UTF-8", R"({"name":"caps","count":3})"}},
      {"scan6", {200, "application/vnd.quarmondsoftware.scan-6+json", R"({"name":"scan"})"}},
      {"xml", {200, "application/xml", "<name>x</name>"}},
      {"two-values", {200, "application/json", R"({"name":"first"} {"name":"second"})"}},
      {"bad-json", {200, "application/json", R"({"name":)"}},
      {"ok", {200, "application/json", R"({"name":"ok"})"}},
      {"busy", {503, "application/json", R"({"errorMessage":"busy"})"}},
  };
  return replies;
}

const std::string& BigJson() {
  static const std::string big = R"({"name":")" + std::string(5000, 'z') + R"("})";
  return big;
}

// Sends BigJson gzip-compressed when the client accepts gzip.
void ServeGzip(const httplib::Request& req, httplib::Response& res) {
  if (req.get_header_value("Accept-Encoding").find("gzip") == std::string::npos) {
    res.set_content(BigJson(), "application/vnd.quarmondsoftware.scan-5+json");
    return;
  }
  std::string packed;
  httplib::detail::gzip_compressor gz;
  gz.compress(BigJson().data(), BigJson().size(), true, [&](const char* d, size_t n) {
    packed.append(d, n);
    return true;
  });
  res.set_header("Content-Encoding", "gzip");
  // A media type the server library does not compress by itself.
  res.set_content(packed, "application/vnd.quarmondsoftware.scan-5+json");
}

void ServeCanned(const httplib::Request& req, httplib::Response& res) {
  auto it = CannedReplies().find(req.matches[1]);
  if (it == CannedReplies().end()) {
    res.status = 500;
    return;
  }
  res.status = it->second.status;
  if (it->second.content_type != nullptr) res.set_header("Content-Type", it->second.content_type);
  res.body = it->second.body;
}

// A hostile server: under /h/<fault> each path answers by its fault and by
// how often it was asked before. "once" faults fail the first attempt and
// serve the next; "-ra<N>" adds Retry-After: N.
class HostileServer {
 public:
  explicit HostileServer(LoopbackServer& server) {
    server.Any("/h/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string fault = req.matches[1];
      int seen = 0;
      {
        std::lock_guard<std::mutex> lock(mu_);
        seen = asked_[fault]++;
      }
      Serve(fault, seen, res);
    });
  }

 private:
  static void Serve(const std::string& fault, int seen, httplib::Response& res) {
    if (fault == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const size_t dash = fault.find('-');
    const int status = dash == std::string::npos ? 0 : std::atoi(fault.c_str() + dash + 1);
    // "-once": the first request only; "-times5": the first five.
    const size_t times = fault.find("-times");
    const int refused = times != std::string::npos ? std::atoi(fault.c_str() + times + 6)
                        : fault.find("once") != std::string::npos ? 1
                                                                  : INT_MAX;
    if (status != 0 && seen < refused) {
      res.status = status;
      const size_t ra = fault.find("-ra");
      if (ra != std::string::npos) res.set_header("Retry-After", fault.substr(ra + 3));
      res.set_content(R"({"errorMessage":"not now"})", "application/json");
      return;
    }
    res.set_content(R"({"name":"served"})", "application/json");
  }

  std::mutex mu_;
  std::map<std::string, int> asked_;
};

struct ClientParam {
  LoopbackServer::Scheme scheme;
  int parallel;     // 1: the sequential HTTP client
  int threads = 1;  // the transfer threads of a concurrent one
};

class ClientTest : public ::testing::TestWithParam<ClientParam> {
 protected:
  // The test's HTTP client, trusting `ca_file_`, in front of `more`.
  std::vector<Option> Options(std::vector<Option> more = {}) const {
    more.insert(
        more.begin(),
        WithHTTPClient(NewHTTPClient(TransportOptions{
            .Parallel = GetParam().parallel, .Threads = GetParam().threads, .CAFile = ca_file_})));
    return more;
  }
  static LoopbackServer::Scheme Scheme() { return GetParam().scheme; }

  void SetUp() override {
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      unsetenv(v);
    server_ = std::make_unique<LoopbackServer>(Scheme());
    server_->Any("/r/(.*)", ServeCanned);
    server_->Get("/gz", ServeGzip);
    server_->Any("/echo.*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"name":"echo"})", "application/json");
    });
    server_->Get("/hop-same", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/echo/landed");
    });
    server_->Get("/hop-other", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(Url("localhost", "/echo/landed"));
    });
    server_->Any("/flaky", [this](const httplib::Request&, httplib::Response& res) {
      if (++flaky_calls_ <= 2) {
        res.status = 503;
        res.set_content("busy", "text/plain");
      } else {
        res.set_content(R"({"name":"finally"})", "application/json");
      }
    });
    hostile_ = std::make_unique<HostileServer>(*server_);
    ASSERT_FALSE(server_->Start());
    if (Scheme() == LoopbackServer::Scheme::kHttps) ca_file_ = server_->ca_file();
    ASSERT_FALSE(New("Test API", server_->base_url() + "/", Options(), &client_));
  }

  // The server stops (its handlers ended) before the fixture's state they
  // use goes.
  void TearDown() override {
    client_.reset();
    if (server_) server_->Stop();
  }

  // The server's address under another host name.
  std::string Url(const std::string& host, const std::string& path) const {
    return server_->scheme() + "://" + host + ":" + std::to_string(server_->port()) + path;
  }
  std::string Origin(const std::string& host) const { return Url(host, ""); }

  static RequestMeta Get(const std::string& path) {
    RequestMeta req;
    req.Description = "Judge";
    req.Path = path;
    return req;
  }

  std::unique_ptr<LoopbackServer> server_;
  std::unique_ptr<HostileServer> hostile_;
  std::string ca_file_;  // the server's certificate over HTTPS
  std::shared_ptr<APIClientImpl> client_;
  int flaky_calls_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Transports, ClientTest,
                         ::testing::Values(ClientParam{LoopbackServer::Scheme::kHttp, 1},
                                           ClientParam{LoopbackServer::Scheme::kHttps, 1},
                                           ClientParam{LoopbackServer::Scheme::kHttp, 4},
                                           ClientParam{LoopbackServer::Scheme::kHttps, 4},
                                           ClientParam{LoopbackServer::Scheme::kHttp, 4, 3},
                                           ClientParam{LoopbackServer::Scheme::kHttps, 4, 3}),
                         [](const auto& info) {
                           std::string name = info.param.scheme == LoopbackServer::Scheme::kHttps
                                                  ? "Https"
                                                  : "Http";
                           if (info.param.threads > 1) return name + "Threaded";
                           return name + (info.param.parallel > 1 ? "Concurrent" : "Sequential");
                         });

struct JudgeCase {
  const char* reply;
  enum { kRecord, kText, kNone } target;
  std::string want_err;
  std::string want_name;     // the result record's name afterwards
  std::string want_text;     // the text target afterwards
  std::string want_failure;  // the failure record's message afterwards
  std::vector<std::string> want_warnings;
};

TEST_P(ClientTest, JudgesStatusAndDecodesByMediaType) {
  const std::string kStatus404 =
      "Judge: received unexpected response status code '404 Not Found' from Test API";
  const std::string kNotInterface = "The result argument must be a pointer to an interface";
  const JudgeCase cases[] = {
      {"no-content", JudgeCase::kNone, "", "untouched", "", "", {}},
      {"created-untyped",
       JudgeCase::kRecord,
       "Judge: error parsing Content-Type header in response: mime: no media type",
       "untouched",
       "",
       "",
       {}},
      {"created-json-empty", JudgeCase::kRecord, "", "untouched", "", "", {}},
      {"not-found", JudgeCase::kRecord, kStatus404, "untouched", "", "no such project", {}},
      {"not-found-untyped", JudgeCase::kRecord, kStatus404, "untouched", "", "", {}},
      {"server-error",
       JudgeCase::kRecord,
       "Judge: received unexpected response status code '500 Internal Server Error' from Test API",
       "untouched",
       "",
       "",
       {kNotInterface}},
      {"octet", JudgeCase::kRecord, "", "untouched", "", "", {}},
      {"zip", JudgeCase::kText, "", "untouched", "untouched", "", {}},
      {"caps", JudgeCase::kRecord, "", "caps", "", "", {}},
      {"scan6",
       JudgeCase::kRecord,
       "Judge: error decoding data for response: " + kNotInterface,
       "untouched",
       "",
       "",
       {}},
      {"scan6", JudgeCase::kText, "", "untouched", R"({"name":"scan"})", "", {}},
      {"xml",
       JudgeCase::kRecord,
       "Judge: error decoding data for response: Decoder not found for response content type "
       "application/xml",
       "untouched",
       "",
       "",
       {}},
      {"two-values", JudgeCase::kRecord, "", "first", "", "", {}},
      {"ok",
       JudgeCase::kNone,
       "Judge: the result argument must be a pointer to an interface",
       "untouched",
       "",
       "",
       {}},
  };
  for (const JudgeCase& c : cases) {
    SCOPED_TRACE(c.reply);
    testsupport::LogCapture logs;
    Named result{"untouched"};
    std::string text = "untouched";
    Failure failure;
    Target target = c.target == JudgeCase::kRecord ? Target::Of(&result)
                    : c.target == JudgeCase::kText ? Target::Of(&text)
                                                   : Target();
    ResponsePtr resp;
    util::Error err =
        client_->DoReq(Get(std::string("r/") + c.reply), target, Target::Of(&failure), &resp);
    EXPECT_EQ(err.message(), c.want_err);
    EXPECT_EQ(result.Name, c.want_name);
    if (c.target == JudgeCase::kText) {
      EXPECT_EQ(text, c.want_text);
    }
    EXPECT_EQ(failure.ErrorMessage, c.want_failure);
    EXPECT_EQ(logs.Messages(logging::Level::kWarning), c.want_warnings);
    ASSERT_TRUE(resp);
    const Canned& canned = CannedReplies().at(c.reply);
    EXPECT_EQ(resp->StatusCode, canned.status);
    if (canned.status != 204) {
      EXPECT_EQ(resp->Body, canned.body);
    }
  }
}

TEST_P(ClientTest, UndecodedBodyAndDeclaredLengthComeBackInTheResponse) {
  ResponsePtr resp;
  Named result;
  ASSERT_FALSE(client_->DoReq(Get("r/octet"), Target::Of(&result), Target(), &resp));
  EXPECT_EQ(resp->Status, "200 OK");
  EXPECT_EQ(resp->HeaderValue("content-type"), "application/octet-stream");
  EXPECT_EQ(resp->ContentLength, std::optional<int64_t>(3));
  EXPECT_EQ(resp->Body, std::string("\x00\x01{", 3));
}

TEST_P(ClientTest, BadJsonOnSuccessIsWrappedWithTheDescription) {
  Named result;
  util::Error err = client_->DoReq(Get("r/bad-json"), Target::Of(&result), Target());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("Judge: error decoding data for response: ", 0), 0u)
      << err.message();
  EXPECT_TRUE(err.cause());
}

struct QueryCase {
  std::string path;
  std::map<std::string, QueryValue> params;
  std::string want_target;
};

TEST_P(ClientTest, SendsPathAndQueryByteForByte) {
  const QueryCase cases[] = {
      {"echo/x", {{"q", std::string("name:x y")}, {"n", int64_t{10}}}, "/echo/x?q=name%3Ax+y"},
      {"echo/x", {{"limit", std::vector<std::string>{"5", "1"}}}, "/echo/x?limit=5&limit=1"},
      {"echo/x?limit=10", {{"offset", std::string("0")}}, "/echo/x?limit=10&offset=0"},
      {"echo/x?z=1&a=%41", {}, "/echo/x?z=1&a=%41"},
      {"/echo/projects/", {}, "/echo/projects"},
      {"echo/a/./b/../c", {}, "/echo/a/c"},
  };
  for (const QueryCase& c : cases) {
    RequestMeta req = Get(c.path);
    req.QueryParams = c.params;
    Named result;
    ASSERT_FALSE(client_->DoReq(req, Target::Of(&result), Target())) << c.path;
    EXPECT_EQ(server_->last_request().target, c.want_target);
  }
}

TEST_P(ClientTest, AbsolutePathOnAnotherHostGetsTheBasePathInFront) {
  std::shared_ptr<APIClientImpl> client;
  ASSERT_FALSE(New("Test API", server_->base_url() + "/echo", Options(), &client));
  Named result;
  ASSERT_FALSE(client->DoReq(Get(Url("localhost", "/echo/api/x")), Target::Of(&result), Target()));
  auto got = server_->last_request();
  EXPECT_EQ(got.path, "/echo/echo/api/x");
  EXPECT_EQ(got.HeaderValue("Host"), "localhost:" + std::to_string(server_->port()));
}

TEST_P(ClientTest, SendsHeadersInOrderWithCanonicalNames) {
  RequestMeta req = Get("echo");
  req.MediaType = "application/json";
  req.AcceptContentTypes = {"application/vnd.one+json", "application/json"};
  req.Headers = {
      {"accept", "text/plain"}, {"x-custom-THING", "v"}, {"Authorization", "Bearer secret"}};
  Named result;
  ASSERT_FALSE(client_->DoReq(req, Target::Of(&result), Target()));
  auto got = server_->last_request();
  // Their order is read off the wire in HeaderLinesGoOutInListOrder.
  std::vector<std::string> accept = got.HeaderValues("Accept");
  std::sort(accept.begin(), accept.end());
  EXPECT_EQ(accept, (std::vector<std::string>{"application/json", "application/vnd.one+json",
                                              "text/plain"}));
  EXPECT_EQ(got.HeaderValue("X-Custom-Thing"), "v");
  bool canonical = false;
  for (const auto& h : got.headers) canonical = canonical || h.first == "X-Custom-Thing";
  EXPECT_TRUE(canonical);
  // A media type without a body: the header goes out, no body does.
  EXPECT_EQ(got.HeaderValues("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(got.body, "");
  EXPECT_FALSE(got.HasHeader("Transfer-Encoding"));
  EXPECT_FALSE(got.HasHeader("Content-Length"));

  // Without Accept lines no Accept header is sent (curl would add one).
  ASSERT_FALSE(client_->DoReq(Get("echo"), Target::Of(&result), Target()));
  EXPECT_FALSE(server_->last_request().HasHeader("Accept"));
}

// The Accept lines of the list, then the Accept entry of the headers, each
// its own line in that order, read from the request as it came.
TEST_P(ClientTest, HeaderLinesGoOutInListOrder) {
  if (Scheme() != LoopbackServer::Scheme::kHttp) GTEST_SKIP() << "read off plain HTTP only";
  testsupport::RawHttpServer raw(200, "application/json", R"({"name":"raw"})");
  ASSERT_FALSE(raw.Start());
  std::shared_ptr<APIClientImpl> client;
  ASSERT_FALSE(New("Test API", raw.base_url() + "/", Options(), &client));
  RequestMeta req = Get("echo");
  req.AcceptContentTypes = {"application/vnd.one+json", "application/json"};
  req.Headers = {{"accept", "text/plain"}, {"x-custom-THING", "v"}};
  Named result;
  ASSERT_FALSE(client->DoReq(req, Target::Of(&result), Target()));
  EXPECT_EQ(result.Name, "raw");
  std::vector<std::string> lines;
  for (const auto& [name, value] : raw.last_request().headers) {
    if (util::EqualFoldAscii(name, "Accept") || util::EqualFoldAscii(name, "X-Custom-Thing"))
      lines.push_back(name + ": " + value);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"Accept: application/vnd.one+json",
                                             "Accept: application/json", "Accept: text/plain",
                                             "X-Custom-Thing: v"}));
}

struct BodyCase {
  std::string media_type;
  std::shared_ptr<const Body> body;
  std::string want;
};

TEST_P(ClientTest, EncodesBodiesByMediaType) {
  const BodyCase cases[] = {
      {"application/json", BodyOf(Named{"a<b&c>", 2}),
       "{\"name\":\"a\\u003cb\\u0026c\\u003e\",\"count\":2}\n"},
      {"application/json; charset=utf-8", BodyOf(std::map<std::string, std::string>{{"k", "v"}}),
       "{\"k\":\"v\"}\n"},
      {"application/json", BodyOf(std::vector<std::string>{"x"}), "[\"x\"]\n"},
      {"application/x-www-form-urlencoded", FormBody({{"b", "x y"}, {"a", "1&2"}}),
       "a=1%262&b=x+y"},
  };
  for (const BodyCase& c : cases) {
    RequestMeta req = Get("echo");
    req.Method = "POST";
    req.MediaType = c.media_type;
    req.BodyContent = c.body;
    Named result;
    ASSERT_FALSE(client_->DoReq(req, Target::Of(&result), Target())) << c.media_type;
    auto got = server_->last_request();
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.body, c.want);
    EXPECT_EQ(got.HeaderValues("Content-Type"), std::vector<std::string>{c.media_type});
    EXPECT_EQ(got.HeaderValue("Content-Length"), std::to_string(c.want.size()));
  }
}

TEST_P(ClientTest, EncodingErrorsStopBeforeSending) {
  const BodyCase cases[] = {
      {"", BodyOf(Named{"a"}),
       "Enc: error encoding data for request: Encoder not found for media type "},
      {"application/json;charset=utf-8", BodyOf(Named{"a"}),
       "Enc: error encoding data for request: Encoder not found for media type "
       "application/json;charset=utf-8"},
      {"application/x-www-form-urlencoded", BodyOf(Named{"a"}),
       "Enc: error encoding data for request: Error encoding data for request: serviceapi: "
       "xWwwFormUrlEncode: "
       "value to encode must be map from string to string"},
      {"application/json", StreamBody("raw"),
       "Enc: error encoding data for request: Error encoding data for request: json: unsupported "
       "value: byte "
       "stream"},
  };
  for (const BodyCase& c : cases) {
    RequestMeta req = Get("echo");
    req.Description = "Enc";
    req.Method = "POST";
    req.MediaType = c.media_type;
    req.BodyContent = c.body;
    Named result;
    ResponsePtr resp;
    util::Error err = client_->DoReq(req, Target::Of(&result), Target(), &resp);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_TRUE(err.cause());
    EXPECT_FALSE(resp);
  }
  EXPECT_EQ(server_->request_count(), 0u);
}

TEST_P(ClientTest, DisabledEncodingSendsTheStreamUnchanged) {
  for (bool seekable : {true, false}) {
    RequestMeta req = Get("echo");
    req.Method = "PUT";
    req.MediaType = "application/zip";
    req.BodyContent = StreamBody(std::string("PK\x03\x04\x00zz", 7), seekable);
    req.DisableEncoding = true;
    Named result;
    ASSERT_FALSE(client_->DoReq(req, Target::Of(&result), Target()));
    auto got = server_->last_request();
    EXPECT_EQ(got.method, "PUT");
    EXPECT_EQ(got.body, std::string("PK\x03\x04\x00zz", 7));
    // A stream that cannot tell its length goes out in chunks.
    EXPECT_EQ(got.HeaderValue("Content-Length"), seekable ? "7" : "");
    EXPECT_EQ(got.HeaderValue("Transfer-Encoding"), seekable ? "" : "chunked");
  }
}

// Retries twice, with the delay growing from the one it is handed.
class TwiceStrategy : public RetryStrategy {
 public:
  std::pair<bool, util::Duration> Retry(util::Duration* delay, int attempt,
                                        const Response* response,
                                        const util::Error& transport) override {
    handed.push_back(*delay);
    attempts.push_back(attempt);
    statuses.push_back(response ? response->StatusCode : 0);
    EXPECT_FALSE(transport);
    if (attempt >= 2) return {false, *delay};
    return {true, *delay + std::chrono::milliseconds(1)};
  }
  std::pair<bool, util::Duration> ShouldRetry(int /*status*/) override { return {false, {}}; }
  std::vector<util::Duration> handed;
  std::vector<int> attempts;
  std::vector<int> statuses;
};

TEST_P(ClientTest, RetriesAsTheStrategySaysAndJudgesTheLastResponse) {
  auto strategy = std::make_shared<TwiceStrategy>();
  std::shared_ptr<APIClientImpl> client;
  ASSERT_FALSE(
      New("Test API", server_->base_url(), Options({nullptr, WithRetryPolicy(strategy)}), &client));
  testsupport::LogCapture logs;
  RequestMeta req = Get("flaky");
  req.Method = "POST";
  req.MediaType = "application/json";
  req.BodyContent = BodyOf(Named{"again"});
  Named result;
  ASSERT_FALSE(client->DoReq(req, Target::Of(&result), Target()));
  EXPECT_EQ(result.Name, "finally");
  EXPECT_EQ(server_->request_count(), 3u);
  for (const auto& r : server_->requests()) EXPECT_EQ(r.body, "{\"name\":\"again\"}\n");
  using std::chrono::milliseconds;
  EXPECT_EQ(strategy->handed,
            (std::vector<util::Duration>{milliseconds(0), milliseconds(1), milliseconds(2)}));
  EXPECT_EQ(strategy->attempts, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(strategy->statuses, (std::vector<int>{503, 503, 200}));
  EXPECT_EQ(logs.Lines(),
            (std::vector<std::string>{
                "info: Request to Test API service failed", "info: Retrying request in 1ms",
                "info: Request to Test API service failed", "info: Retrying request in 2ms"}));
}

TEST_P(ClientTest, RetryNeedsASeekableBody) {
  auto strategy = std::make_shared<TwiceStrategy>();
  std::shared_ptr<APIClientImpl> client;
  ASSERT_FALSE(New("Test API", server_->base_url(), Options({WithRetryPolicy(strategy)}), &client));
  testsupport::LogCapture logs;
  RequestMeta req = Get("flaky");
  req.Method = "POST";
  req.BodyContent = StreamBody("once", /*seekable=*/false);
  req.DisableEncoding = true;
  Named result;
  ResponsePtr resp;
  util::Error err = client->DoReq(req, Target::Of(&result), Target(), &resp);
  EXPECT_EQ(err.message(), "Request body must be seekable in order for request to be retryable");
  EXPECT_FALSE(resp);
  EXPECT_EQ(server_->request_count(), 1u);
}

struct RefusalCase {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;
  std::string want;
};

// With a pacer, requests go at once until the server refuses one; from then
// on they are spaced at the rate the pacer allows, sent ahead or not, and a
// refusal of a request sent ahead slows the client as soon as it is seen,
// without a line in the log.
TEST_P(ClientTest, PacesRequestsOnlyOnceTheServerRefusesOne) {
  auto clock = std::make_shared<ManualClock>();
  auto pacer = std::make_shared<Pacer>();
  // Made by hand: with a concurrent HTTP client New puts a look-ahead over
  // the client, and this test drives the client's own sending ahead.
  APIClient client;
  client.Service = "Test API";
  ASSERT_FALSE(ParseURL(server_->base_url(), &client.BaseURL));
  for (const Option& option : Options({WithClock(clock), WithPacing(pacer)})) option(client);
  testsupport::LogCapture logs;
  Named result;
  Failure failure;
  // A thousand requests a second on the clock, never delayed.
  for (int i = 0; i < 40; ++i) {
    ASSERT_FALSE(client.DoReq(Get("r/ok"), Target::Of(&result), Target::Of(&failure)));
    clock->Advance(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(clock->sleeps().empty());
  EXPECT_EQ(client.StartDelay(), util::Duration::zero());

  EXPECT_TRUE(client.DoReq(Get("r/busy"), Target::Of(&result), Target::Of(&failure)));
  ASSERT_TRUE(pacer->pacing());
  for (int i = 0; i < 10; ++i) {
    ASSERT_FALSE(client.DoReq(Get("r/ok"), Target::Of(&result), Target::Of(&failure)));
    clock->Advance(std::chrono::milliseconds(1));
  }
  // At 7/10 of the rate sent, each request waits out the rest of 1/700 s.
  ASSERT_EQ(clock->sleeps().size(), 10u);
  for (util::Duration wait : clock->sleeps()) {
    EXPECT_GT(wait, util::Duration::zero());
    EXPECT_LT(wait, std::chrono::microseconds(1430));
  }

  if (client.Parallel() > 1) {
    auto started = client.Start(Get("r/ok"));
    EXPECT_GT(client.StartDelay(), util::Duration::zero());
    ASSERT_FALSE(client.Await(*started, Target::Of(&result), Target::Of(&failure)));

    // A fresh pacer learns of a refusal sent ahead when it is seen.
    auto fresh = std::make_shared<Pacer>();
    client.Pacing = fresh;
    for (int i = 0; i < 40; ++i) {
      fresh->Reserve(clock->Now());
      clock->Advance(std::chrono::milliseconds(1));
    }
    auto refused = client.Start(Get("r/busy"));
    while (!client.Ready(*refused)) client.Step(std::chrono::milliseconds(100));
    EXPECT_TRUE(fresh->pacing());
    EXPECT_TRUE(client.Await(*refused, Target::Of(&result), Target::Of(&failure)));
  }
  for (const std::string& line : logs.Lines()) ADD_FAILURE() << line;
}

struct HostileCase {
  const char* what;
  const char* method;
  const char* fault;     // the path under /h/, after a row number; empty: nobody listens
  int retries;           // 0: the default run (no strategy, no pacer)
  std::string want_err;  // empty: served
  size_t want_requests;
  std::vector<std::string> want_lines;
  std::vector<util::Duration> want_sleeps;
};

// What one request meets from a hostile server, one row per fault, with
// retries off (as a default run) and on (three, every draw one half, a
// pacer and a budget, as the run configuration makes them). Time runs on a
// hand-moved clock, so every wait shows as it is. The concurrent clients
// send the request alone, as a sequential run does, and do the same.
TEST_P(ClientTest, AHostileServerMeetsTheSameRequestInEveryMode) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const std::string failed = "info: Request to Test API service failed";
  auto retrying = [](const char* wait) { return std::string("info: Retrying request in ") + wait; };
  auto status = [](const char* text) {
    return std::string("Judge: received unexpected response status code '") + text +
           "' from Test API";
  };
  const HostileCase cases[] = {
      // Refused once: waited in both modes.
      {"429 once", "GET", "-429-once", 0, status("429 Too Many Requests"), 1, {}, {}},
      {"429 once, retried",
       "GET",
       "-429-once",
       3,
       "",
       2,
       {failed, retrying("50ms")},
       {milliseconds(50)}},
      {"503 once", "GET", "-503-once", 0, status("503 Service Unavailable"), 1, {}, {}},
      {"503 once, retried",
       "GET",
       "-503-once",
       3,
       "",
       2,
       {failed, retrying("50ms")},
       {milliseconds(50)}},
      // Retry-After is waited as asked; with retries off nothing waits.
      {"429 once, Retry-After",
       "GET",
       "-429-once-ra1",
       0,
       status("429 Too Many Requests"),
       1,
       {},
       {}},
      {"429 once, Retry-After, retried",
       "GET",
       "-429-once-ra1",
       3,
       "",
       2,
       {failed, retrying("1s")},
       {seconds(1)}},
      {"503 once, Retry-After, retried",
       "GET",
       "-503-once-ra2",
       3,
       "",
       2,
       {failed, retrying("2s")},
       {seconds(2)}},
      // A refused POST (the token exchange) was not acted on: sent again.
      {"POST refused", "POST", "-503-once", 0, status("503 Service Unavailable"), 1, {}, {}},
      {"POST refused, retried",
       "POST",
       "-503-once",
       3,
       "",
       2,
       {failed, retrying("50ms")},
       {milliseconds(50)}},
      // A gateway's failure may have been acted on: only a GET goes again,
      // after a wait from 1 s.
      {"502 once, retried",
       "GET",
       "-502-once",
       3,
       "",
       2,
       {failed, retrying("500ms")},
       {milliseconds(500)}},
      {"504 once, retried",
       "GET",
       "-504-once",
       3,
       "",
       2,
       {failed, retrying("500ms")},
       {milliseconds(500)}},
      {"POST 502 stands", "POST", "-502-once", 3, status("502 Bad Gateway"), 1, {}, {}},
      // Always refused: the retries run out and the last answer stands; at
      // the start of a run a request refused again waits from the upper half
      // of 2 s and 4 s.
      {"503 always",
       "GET",
       "-503",
       3,
       status("503 Service Unavailable"),
       4,
       {failed, retrying("50ms"), failed, retrying("1.5s"), failed, retrying("3s")},
       {milliseconds(50), milliseconds(1500), milliseconds(3000)}},
      // Retry-After beyond a minute: the answer stands, nothing is held.
      {"Retry-After of two minutes",
       "GET",
       "-503-once-ra120",
       3,
       status("503 Service Unavailable"),
       1,
       {},
       {}},
      // Nothing listens: no connection, sent again whatever the method.
      {"no connection", "POST", "", 0, "", 0, {}, {}},
      {"no connection, retried",
       "POST",
       "",
       2,
       "",
       0,
       {failed, retrying("500ms"), failed, retrying("1s")},
       {milliseconds(500), seconds(1)}},
  };
  LoopbackServer closed(Scheme());
  ASSERT_FALSE(closed.Start());
  const std::string nobody = closed.base_url();
  closed.Stop();
  int row = 0;
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.what);
    ++row;  // each row its own path: the server counts per path
    auto clock = std::make_shared<ManualClock>();
    std::vector<Option> more = {WithClock(clock)};
    if (c.retries > 0) {
      more.push_back(
          WithRetryPolicy(std::make_shared<BackoffRetryPolicy>(c.retries, [] { return 0.5; })));
      more.push_back(WithPacing(std::make_shared<Pacer>()));
      more.push_back(WithRetryBudget(std::make_shared<RetryBudget>()));
    }
    const bool listening = c.fault[0] != '\0';
    std::shared_ptr<APIClientImpl> client;
    ASSERT_FALSE(New("Test API", listening ? server_->base_url() : nobody, Options(more), &client));
    const size_t before = server_->request_count();
    testsupport::LogCapture logs;
    RequestMeta req = Get("h/" + std::to_string(row) + c.fault);
    req.Method = c.method;
    Named result;
    Failure failure;
    util::Error err = client->DoReq(req, Target::Of(&result), Target::Of(&failure));
    if (listening) {
      EXPECT_EQ(err.message(), c.want_err);
      EXPECT_EQ(result.Name, c.want_err.empty() ? "served" : "");
      EXPECT_EQ(server_->request_count() - before, c.want_requests);
    } else {
      EXPECT_TRUE(err.Is(RefusedError())) << err.message();
    }
    EXPECT_EQ(logs.Lines(), c.want_lines);
    EXPECT_EQ(clock->sleeps(), c.want_sleeps);
  }
}

// A run that has been served lately sends a refused request again without
// spending its retries, up to eight times, then as before: a request
// refused five times is served at its sixth send with retries 3; one always
// refused stops after the eight and its three retries (waits from the
// upper half of 400 ms and 1.6 s). Both ways of sending alike.
TEST_P(ClientTest, RefusalsWhileTheRunIsServedSpendNoRetry) {
  auto clock = std::make_shared<ManualClock>();
  std::shared_ptr<APIClientImpl> client;
  ASSERT_FALSE(
      New("Test API", server_->base_url(),
          Options({WithClock(clock),
                   WithRetryPolicy(std::make_shared<BackoffRetryPolicy>(3, [] { return 0.5; })),
                   WithPacing(std::make_shared<Pacer>()),
                   WithRetryBudget(std::make_shared<RetryBudget>())}),
          &client));
  Named result;
  Failure failure;
  for (int i = 0; i < 40; ++i) {
    ASSERT_FALSE(
        client->DoReq(Get("echo/" + std::to_string(i)), Target::Of(&result), Target::Of(&failure)));
  }
  struct Case {
    const char* path;
    std::string want_err;
    size_t want_requests;
    std::string want_last_wait;  // the last retry line's
  };
  const Case cases[] = {
      {"h/x-503-times5", "", 6, "50ms"},
      {"h/y-429",
       "Judge: received unexpected response status code '429 Too Many Requests' from Test API", 12,
       "1.2s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const size_t before = server_->request_count();
    testsupport::LogCapture logs;
    result = {};
    util::Error err = client->DoReq(Get(c.path), Target::Of(&result), Target::Of(&failure));
    EXPECT_EQ(err.message(), c.want_err);
    EXPECT_EQ(result.Name, c.want_err.empty() ? "served" : "");
    EXPECT_EQ(server_->request_count() - before, c.want_requests);
    std::vector<std::string> waits;
    for (const std::string& line : logs.Lines()) {
      const std::string retrying = "info: Retrying request in ";
      if (line.rfind(retrying, 0) == 0) waits.push_back(line.substr(retrying.size()));
    }
    ASSERT_EQ(waits.size(), c.want_requests - 1);
    EXPECT_EQ(waits.back(), c.want_last_wait);
  }
}

// Requests announced ahead, every one refused once with Retry-After: 3.
// One at a time each waits its 3 s as a retry. Sent ahead, the first
// refusal seen holds every request of the run, guesses and the requests
// sent again at their turn alike, for those 3 s, and says so once.
TEST_P(ClientTest, ARetryAfterHoldsEveryRequestOfTheRun) {
  auto clock = std::make_shared<ManualClock>();
  std::shared_ptr<APIClientImpl> client;
  ASSERT_FALSE(
      New("Test API", server_->base_url(),
          Options({WithClock(clock),
                   WithRetryPolicy(std::make_shared<BackoffRetryPolicy>(3, [] { return 0.5; })),
                   WithPacing(std::make_shared<Pacer>())}),
          &client));
  std::vector<RequestMeta> reqs;
  for (int i = 0; i < 4; ++i) reqs.push_back(Get("h/ra" + std::to_string(i) + "-503-once-ra3"));
  for (const RequestMeta& req : reqs) client->Expect(req, nullptr);
  testsupport::LogCapture logs;
  for (const RequestMeta& req : reqs) {
    Named result;
    Failure failure;
    ASSERT_FALSE(client->DoReq(req, Target::Of(&result), Target::Of(&failure)));
    EXPECT_EQ(result.Name, "served");
  }
  EXPECT_EQ(server_->request_count(), 8u);
  util::Duration slept{};
  for (util::Duration d : clock->sleeps()) slept += d;
  const std::string failed = "info: Request to Test API service failed";
  if (GetParam().parallel == 1) {
    EXPECT_EQ(slept, std::chrono::seconds(12));
    EXPECT_EQ(logs.Lines().size(), 8u);
  } else {
    EXPECT_GE(slept, std::chrono::milliseconds(2900));
    EXPECT_LE(slept, std::chrono::seconds(3));
    EXPECT_EQ(logs.Lines(),
              (std::vector<std::string>{"info: Holding requests to Test API service for 3s, as the "
                                        "server asked (Retry-After)"}));
  }
}

// The run limit ends a request as a failed one: before an attempt once it
// has run out (nothing is sent), before a back-off it would outlast, and in
// the middle of a transfer (on the real clock: the server takes 1.5 s).
TEST_P(ClientTest, TheRunLimitEndsARequestAsAFailedOne) {
  const auto retries = [] {
    return std::vector<Option>{
        WithRetryPolicy(std::make_shared<BackoffRetryPolicy>(3, [] { return 0.5; })),
        WithPacing(std::make_shared<Pacer>())};
  };
  Named result;
  Failure failure;
  {
    auto clock = std::make_shared<ManualClock>();
    std::shared_ptr<APIClientImpl> client;
    ASSERT_FALSE(New("Test API", server_->base_url(),
                     Options({WithClock(clock), WithRunLimit(std::chrono::minutes(15))}), &client));
    ASSERT_FALSE(client->DoReq(Get("h/ok"), Target::Of(&result), Target::Of(&failure)));
    clock->Advance(std::chrono::minutes(15));
    const size_t before = server_->request_count();
    util::Error err = client->DoReq(Get("h/ok"), Target::Of(&result), Target::Of(&failure));
    EXPECT_EQ(err.message(), "Judge: the run limit of 15m0s ran out");
    EXPECT_TRUE(err.Is(RunLimitError()));
    EXPECT_EQ(server_->request_count(), before);
  }
  {
    // Retry-After 30 s with 10 s left: the retry is not waited for.
    auto clock = std::make_shared<ManualClock>();
    std::vector<Option> more = retries();
    more.push_back(WithClock(clock));
    more.push_back(WithRunLimit(std::chrono::seconds(10)));
    std::shared_ptr<APIClientImpl> client;
    ASSERT_FALSE(New("Test API", server_->base_url(), Options(more), &client));
    testsupport::LogCapture logs;
    util::Error err =
        client->DoReq(Get("h/y-503-once-ra30"), Target::Of(&result), Target::Of(&failure));
    EXPECT_EQ(err.message(), "Judge: the run limit of 10s ran out");
    EXPECT_TRUE(clock->sleeps().empty());
    EXPECT_TRUE(logs.Lines().empty());
  }
  {
    std::vector<Option> more = retries();
    more.push_back(WithRunLimit(std::chrono::milliseconds(300)));
    std::shared_ptr<APIClientImpl> client;
    ASSERT_FALSE(New("Test API", server_->base_url(), Options(more), &client));
    const auto start = std::chrono::steady_clock::now();
    util::Error err = client->DoReq(Get("h/slow"), Target::Of(&result), Target::Of(&failure));
    EXPECT_EQ(err.message(), "Judge: the run limit of 300ms ran out");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1200));
  }
}

TEST_P(ClientTest, RefusesUnsafeRequestsBeforeSending) {
  const std::string to = Origin("localhost");
  const std::string configured = server_->base_url();
  const RefusalCase cases[] = {
      {"GET",
       Url("localhost", "/echo"),
       {{"authorization", "Bearer t"}},
       "Judge: refusing to send credentials to " + to + ", which is not the configured server " +
           configured},
      {"GET",
       "http://127.0.0.1:1/echo",
       {{"Authorization", "Basic x"}},
       "Judge: refusing to send credentials to http://127.0.0.1:1, which is not the configured "
       "server " +
           configured},
      {"GET",
       "echo",
       {{"X-Evil", "a\r\nInjected: yes"}},
       "Judge: invalid value for header \"X-Evil\""},
      {"GET",
       "echo",
       {{"x-nul", std::string("a\0b", 3)}},
       "Judge: invalid value for header \"X-Nul\""},
      {"GET", "echo", {{"X Bad", "v"}}, "Judge: invalid header field name \"X Bad\""},
      {"GE T", "echo", {}, "invalid method \"GE T\""},
      {"GET",
       "%zz",
       {},
       "Judge: provided URL path %zz is not valid: parse \"%zz\": invalid URL escape \"%zz\""},
  };
  for (const RefusalCase& c : cases) {
    RequestMeta req = Get(c.path);
    req.Method = c.method;
    req.Headers = c.headers;
    Named result;
    ResponsePtr resp;
    EXPECT_EQ(client_->DoReq(req, Target::Of(&result), Target(), &resp).message(), c.want);
    EXPECT_FALSE(resp);
  }
  EXPECT_EQ(server_->request_count(), 0u);

  // The configured server written differently is the same origin.
  RequestMeta same =
      Get(server_->scheme() + "://127.0.0.1:" + std::to_string(server_->port()) + "/echo");
  same.Headers = {{"Authorization", "Bearer t"}};
  Named result;
  ASSERT_FALSE(client_->DoReq(same, Target::Of(&result), Target()));
  EXPECT_EQ(server_->last_request().HeaderValue("Authorization"), "Bearer t");
}

TEST_P(ClientTest, RedirectToAnotherHostDropsAuthorization) {
  for (const char* hop : {"hop-same", "hop-other"}) {
    RequestMeta req = Get(hop);
    req.Headers = {{"Authorization", "Bearer t"}};
    Named result;
    ASSERT_FALSE(client_->DoReq(req, Target::Of(&result), Target())) << hop;
    EXPECT_EQ(result.Name, "echo");
    auto got = server_->last_request();
    EXPECT_EQ(got.path, "/echo/landed");
    EXPECT_EQ(got.HeaderValue("Authorization"), std::string(hop) == "hop-same" ? "Bearer t" : "");
  }
}

TEST_P(ClientTest, ReusesOneConnectionForManyRequests) {
  Named result;
  for (int i = 0; i < 50; ++i)
    ASSERT_FALSE(client_->DoReq(Get("echo"), Target::Of(&result), Target()));
  EXPECT_EQ(server_->request_count(), 50u);
  EXPECT_EQ(server_->connection_count(), 1u);
}

TEST_P(ClientTest, AcceptsAndDecodesGzip) {
  Named result;
  ResponsePtr resp;
  ASSERT_FALSE(client_->DoReq(Get("gz"), Target::Of(&result), Target(), &resp));
  EXPECT_NE(server_->last_request().HeaderValue("Accept-Encoding").find("gzip"), std::string::npos);
  EXPECT_EQ(result.Name, std::string(5000, 'z'));
  EXPECT_EQ(resp->Body, BigJson());
  EXPECT_EQ(resp->HeaderValue("Content-Encoding"), "");
  EXPECT_FALSE(resp->ContentLength);
}

// The user info of the URL, a password or a token given as the user name,
// never shows in a transport error.
TEST_P(ClientTest, TransportErrorsComeBackUnwrappedWithoutUserInfo) {
  int port = server_->port();
  server_->Stop();
  for (const char* user : {"user:secret", "secret-token"}) {
    SCOPED_TRACE(user);
    std::shared_ptr<APIClientImpl> client;
    std::string base = server_->scheme() + "://" + user + "@127.0.0.1:" + std::to_string(port);
    ASSERT_FALSE(New("Test API", base, Options(), &client));
    Named result;
    ResponsePtr resp;
    util::Error err = client->DoReq(Get("x"), Target::Of(&result), Target(), &resp);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().rfind("GET \"" + server_->scheme() + "://xxxxx@127.0.0.1:", 0), 0u)
        << err.message();
    EXPECT_EQ(err.message().find("secret"), std::string::npos) << err.message();
    EXPECT_FALSE(resp);
  }
}

TEST_P(ClientTest, UntrustedCertificateIsRefused) {
  if (Scheme() != LoopbackServer::Scheme::kHttps) GTEST_SKIP() << "HTTPS only";
  ca_file_.clear();
  std::shared_ptr<APIClientImpl> client;
  ASSERT_FALSE(New("Test API", server_->base_url() + "/", Options(), &client));
  Named result;
  util::Error err = client->DoReq(Get("echo"), Target::Of(&result), Target());
  EXPECT_TRUE(err);
  EXPECT_EQ(server_->request_count(), 0u);
}

// Two descriptions ask for the same request only when every field is
// equal: a request sent ahead is taken only for exactly the request it was
// sent for. The body counts as the object it points to.
TEST(RequestMetaTest, EveryFieldTellsTwoRequestsApart) {
  const RequestMeta base{
      .Description = "Get things",
      .Method = "POST",
      .Path = "api/things",
      .Headers = {{"Authorization", "Bearer t"}},
      .MediaType = "application/json",
      .AcceptContentTypes = {"application/json"},
      .QueryParams = {{"limit", QueryValue(std::string("10"))}},
      .BodyContent = FormBody({{"a", "1"}}),
      .DisableEncoding = false,
  };
  // One name per field: a field added to RequestMeta stops this from
  // compiling until it has its own change in the table below.
  [[maybe_unused]] const auto& [description, method, path, headers, media_type, accept, query, body,
                                disable_encoding] = base;
  const std::vector<std::pair<const char*, std::function<void(RequestMeta&)>>> changes = {
      {"Description", [](RequestMeta& r) { r.Description += "!"; }},
      {"Method", [](RequestMeta& r) { r.Method = "GET"; }},
      {"Path", [](RequestMeta& r) { r.Path += "/1"; }},
      {"Headers", [](RequestMeta& r) { r.Headers["Authorization"] = "Bearer u"; }},
      {"MediaType", [](RequestMeta& r) { r.MediaType = "application/xml"; }},
      {"AcceptContentTypes", [](RequestMeta& r) { r.AcceptContentTypes.push_back("text/plain"); }},
      {"QueryParams", [](RequestMeta& r) { r.QueryParams["limit"] = int64_t{10}; }},
      // Another body of the same bytes is another body.
      {"BodyContent",
       [](RequestMeta& r) {
         r.BodyContent = FormBody({{"a", "1"}});
       }},
      {"DisableEncoding", [](RequestMeta& r) { r.DisableEncoding = true; }},
  };
  EXPECT_TRUE(RequestMeta(base) == base);  // a copy holds the same body
  for (const auto& [field, change] : changes) {
    RequestMeta other = base;
    change(other);
    EXPECT_FALSE(other == base) << field;
    EXPECT_FALSE(base == other) << field;
  }
}

TEST(NewTest, RefusesABaseURLThatDoesNotParse) {
  std::shared_ptr<APIClientImpl> client;
  util::Error err = New("Test API", ":x", {}, &client);
  EXPECT_EQ(err.message(),
            "Provided base URL :x is not valid: parse \":x\": missing protocol scheme");
  EXPECT_TRUE(err.cause());
  EXPECT_FALSE(client);
  // Neither the message nor its cause shows the user info.
  err = New("Test API", "https://user:s3cretPW@sca.test:port/x", {}, &client);
  ASSERT_TRUE(err);
  EXPECT_EQ(
      err.message().rfind("Provided base URL https://xxxxx@sca.test:port/x is not valid: parse "
                          "\"https://xxxxx@sca.test:port/x\": ",
                          0),
      0u)
      << err.message();
  EXPECT_EQ(err.cause().message().find("s3cret"), std::string::npos) << err.cause().message();
  // Quoting escapes the control character, which must not uncover the rest.
  err = New("Test API", "https://user:s3cretPW@sca.test/\x01", {}, &client);
  EXPECT_EQ(err.message(),
            "Provided base URL https://xxxxx@sca.test/\x01 is not valid: parse "
            "\"https://xxxxx@sca.test/\\x01\": invalid control character in URL");
}

}  // namespace
}  // namespace apiclient
