// The libcurl transports against loopback servers: the status text as the
// server wrote it, the answer-body limit, the overall time limit, the causes
// of failures, several exchanges in flight at once and their shared budget.
#include "apiclient/transport.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apiclient/curl_exchange.h"
#include "testing/h2_front.h"
#include "testing/loopback_server.h"
#include "testing/loopback_socket.h"
#include "testing/scripted_http_server.h"

namespace apiclient {
namespace {

using testsupport::End;
using testsupport::LoopbackServer;
using testsupport::ScriptedHttpServer;
using testsupport::ScriptedReply;
using testsupport::ScriptedRequest;

// Answers each connection's first request with `reply`, byte for byte, and
// closes it.
ScriptedHttpServer::Script ReplyAndClose(std::string reply) {
  return [reply](const ScriptedRequest&) { return ScriptedReply{reply, End::kClose}; };
}

// DisplayURL stays empty, so error messages show the URL itself; the tests compare messages
// against that.
HTTPRequest Get(const std::string& url) {
  HTTPRequest req;
  req.Method = "GET";
  req.URL = url;
  return req;
}

// Exchanges in flight and transfer threads: the sequential transport, the
// concurrent one on the calling thread, and the concurrent one on three
// transfer threads.
struct Way {
  int parallel;
  int threads;
};

class TransportTest : public ::testing::TestWithParam<Way> {
 protected:
  std::shared_ptr<HTTPTransport> Client(TransportOptions options = {}) {
    options.Parallel = GetParam().parallel;
    options.Threads = GetParam().threads;
    return NewHTTPClient(options);
  }
};

std::string WayName(const ::testing::TestParamInfo<Way>& info) {
  if (info.param.parallel == 1) return "Sequential";
  return info.param.threads > 1 ? "Threaded" : "Concurrent";
}

INSTANTIATE_TEST_SUITE_P(Transports, TransportTest,
                         ::testing::Values(Way{1, 1}, Way{4, 1}, Way{4, 3}), WayName);

TEST_P(TransportTest, StatusTextIsTheCodeAndTheReasonPhraseAsSent) {
  struct Case {
    std::string status_line;
    std::string want;
  };
  const Case cases[] = {
      {"HTTP/1.1 401 ", "401 "},
      {"HTTP/1.1 401", "401 "},
      {"HTTP/1.1 404 Not Found", "404 Not Found"},
      {"HTTP/1.1 503 Try  later ", "503 Try  later "},
      {"HTTP/1.0 200 Fine", "200 Fine"},
  };
  for (const Case& c : cases) {
    ScriptedHttpServer server(
        ReplyAndClose(c.status_line + "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}"));
    ASSERT_FALSE(server.Start());
    HTTPResponsePtr resp;
    ASSERT_FALSE(Client()->Do(Get(server.base_url() + "/x"), &resp)) << c.status_line;
    EXPECT_EQ(resp->Status, c.want) << c.status_line;
    EXPECT_EQ(resp->Body, "{}");
  }
}

TEST_P(TransportTest, ConnectionClosedBeforeAnyAnswerIsAnUnansweredFailure) {
  ScriptedHttpServer silent(ReplyAndClose(""));
  ASSERT_FALSE(silent.Start());
  const std::string url = silent.base_url() + "/x";
  HTTPResponsePtr resp;
  util::Error err = Client()->Do(Get(url), &resp);
  EXPECT_EQ(err.message(), "GET \"" + url + "\": Empty reply from server");
  EXPECT_TRUE(err.Is(NoAnswerError()));
  ScriptedHttpServer cut(ReplyAndClose("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{}"));
  ASSERT_FALSE(cut.Start());
  err = Client()->Do(Get(cut.base_url() + "/x"), &resp);
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.Is(NoAnswerError())) << err.message();
}

// The faults of a server that fails a request, by path: /ok answers
// (after 100 ms, so that exchanges started together open connections of
// their own), the others take the request and then close or reset the
// connection before any byte, after the answer's head, or after half its
// body.
ScriptedReply FaultyServer(const ScriptedRequest& r) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  if (r.path == "/ok") {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return {testsupport::Answer(200, "application/json", "{}")};
  }
  if (r.path == "/close") return {"", End::kClose};
  if (r.path == "/reset") return {"", End::kReset};
  if (r.path == "/head") return {head + "Content-Length: 10\r\n\r\n", End::kClose};
  if (r.path == "/half") return {head + "Content-Length: 10\r\n\r\n{\"a\":", End::kClose};
  return {testsupport::Answer(404, "text/plain", "")};
}

// Warms the transport up with `n` answered exchanges at once, which leave
// up to `n` connections open for reuse.
void OpenConnections(HTTPTransport& transport, const std::string& base, int n) {
  auto* concurrent = dynamic_cast<ConcurrentTransport*>(&transport);
  if (concurrent == nullptr) {
    HTTPResponsePtr resp;
    ASSERT_FALSE(transport.Do(Get(base + "/ok"), &resp));
    return;
  }
  auto req = std::make_shared<HTTPRequest>(Get(base + "/ok"));
  std::vector<ConcurrentTransport::Exchange> ids;
  for (int i = 0; i < n; ++i) ids.push_back(concurrent->Start(req));
  for (auto id : ids) {
    HTTPResponsePtr resp;
    ASSERT_FALSE(concurrent->Take(id, &resp));
  }
}

// libcurl sends a request again by itself when a reused connection closes
// before any answer; the transport stops that, so the request goes once
// and fails as it would on a fresh connection, left to the retry strategy.
TEST_P(TransportTest, RequestLeftUnansweredGoesOnceOnAFreshOrAReusedConnection) {
  ScriptedHttpServer server(FaultyServer);
  ASSERT_FALSE(server.Start());
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"/close", "Empty reply from server"},
      {"/reset", "Recv failure: Connection reset by peer"},
  };
  for (const Case& c : cases) {
    for (bool reused : {false, true}) {
      SCOPED_TRACE(c.path + (reused ? " on a reused connection" : " on a fresh connection"));
      auto client = Client();
      if (reused) OpenConnections(*client, server.base_url(), 4);
      const size_t before = server.request_count(c.path);
      HTTPResponsePtr resp;
      util::Error err = client->Do(Get(server.base_url() + c.path), &resp);
      EXPECT_EQ(err.message(), "GET \"" + server.base_url() + c.path + "\": " + c.want);
      EXPECT_TRUE(err.Is(NoAnswerError()));
      EXPECT_EQ(server.request_count(c.path) - before, 1u);
      // The transport goes on serving after it.
      ASSERT_FALSE(client->Do(Get(server.base_url() + "/ok"), &resp));
    }
  }
}

// A failure after the answer's head is final, before it the request was
// left unanswered; over HTTP/1.1 here, through an HTTP/2 front below.
TEST_P(TransportTest, FailureAfterPartOfTheAnswerIsNotOneLeftUnanswered) {
  ScriptedHttpServer server(FaultyServer);
  ASSERT_FALSE(server.Start());
  // libcurl's own words: Debian 12's, and Debian 13's for a cut answer.
  struct Case {
    std::string path;
    std::string want;
    std::string or_want;
    bool unanswered;
  };
  const Case cases[] = {
      {"/close", "Empty reply from server", "Empty reply from server", true},
      {"/head", "transfer closed with 10 bytes remaining to read",
       "end of response with 10 bytes missing", false},
      {"/half", "transfer closed with 5 bytes remaining to read",
       "end of response with 5 bytes missing", false},
  };
  auto client = Client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HTTPResponsePtr resp;
    util::Error err = client->Do(Get(server.base_url() + c.path), &resp);
    const std::string head = "GET \"" + server.base_url() + c.path + "\": ";
    EXPECT_TRUE(err.message() == head + c.want || err.message() == head + c.or_want)
        << err.message();
    EXPECT_EQ(err.Is(NoAnswerError()), c.unanswered);
    EXPECT_FALSE(IsTimeOut(err));
    EXPECT_FALSE(resp);
  }
}

// Through nginx, a server that closes after the head or half the body makes
// the front reset the stream after what it passed on. Whether libcurl has
// handed the head on when the reset comes, and whether it sees the reset or
// a short body, depends on how the frames of the streams in flight
// interleave; the outcome and its text do not.
TEST_P(TransportTest, StreamResetAfterPartOfTheAnswerIsFinalHoweverFramesInterleave) {
  ScriptedHttpServer server([](const ScriptedRequest& r) {
    if (r.path == "/silent" || r.path == "/head-then-silent") {
      // The head and a little of the body, then nothing more.
      return ScriptedReply{
          r.path == "/silent" ? "" : "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{\"a\"",
          End::kKeepOpen};
    }
    if (r.path == "/big-half") {
      return ScriptedReply{
          "HTTP/1.1 200 OK\r\nContent-Length: 400000\r\n\r\n" + std::string(200000, ' '),
          End::kClose};
    }
    if (r.path == "/big")
      return ScriptedReply{testsupport::Answer(200, "text/plain", std::string(300000, ' '))};
    if (r.path == "/to-silent")
      return ScriptedReply{"HTTP/1.1 302 Found\r\nLocation: /silent\r\nContent-Length: 0\r\n\r\n"};
    return FaultyServer(r);
  });
  ASSERT_FALSE(server.Start());
  if (!testsupport::H2Front::Available()) GTEST_SKIP() << "nginx is not installed";
  testsupport::H2Front front(server.port());
  ASSERT_FALSE(front.Start());
  auto client = Client(
      TransportOptions{.RequestTimeout = std::chrono::seconds(5), .CAFile = front.ca_file()});
  const std::string base = front.base_url();
  const std::string want = "HTTP/2 stream ended before the whole answer came";
  std::vector<std::string> paths;
  for (int i = 0; i < 6; ++i)
    for (const char* p : {"/ok", "/head", "/half", "/big", "/big-half"}) paths.emplace_back(p);
  std::vector<std::pair<std::string, util::Error>> failed;
  if (auto* concurrent = dynamic_cast<ConcurrentTransport*>(client.get())) {
    std::vector<std::pair<std::string, ConcurrentTransport::Exchange>> ids;
    for (const std::string& p : paths)
      ids.emplace_back(p, concurrent->Start(std::make_shared<HTTPRequest>(Get(base + p))));
    for (auto& [p, id] : ids) {
      HTTPResponsePtr resp;
      if (util::Error err = concurrent->Take(id, &resp)) failed.emplace_back(p, err);
    }
  } else {
    for (const std::string& p : paths) {
      HTTPResponsePtr resp;
      if (util::Error err = client->Do(Get(base + p), &resp)) failed.emplace_back(p, err);
    }
  }
  EXPECT_EQ(failed.size(), 18u);
  for (const auto& [p, err] : failed) {
    EXPECT_TRUE(p != "/ok" && p != "/big") << err.message();
    EXPECT_EQ(err.message(), "GET \"" + base + p + "\": " + want);
    EXPECT_FALSE(err.Is(NoAnswerError())) << p;
  }
  // After answers on the same connection, or after a redirect's answer, a
  // time limit running out before any byte of this request's answer still
  // leaves it unanswered; one that runs out after the head does not.
  auto quick = Client(TransportOptions{.RequestTimeout = std::chrono::milliseconds(500),
                                       .CAFile = front.ca_file()});
  HTTPResponsePtr resp;
  ASSERT_FALSE(quick->Do(Get(base + "/ok"), &resp));
  for (const char* p : {"/silent", "/to-silent", "/head-then-silent"}) {
    util::Error err = quick->Do(Get(base + p), &resp);
    EXPECT_TRUE(IsTimeOut(err)) << p << ": " << err.message();
    EXPECT_EQ(err.Is(TimedOutUnansweredError()), std::string(p) != "/head-then-silent")
        << p << ": " << err.message();
  }
}

// With a trace, each exchange ends with one line that says what went and
// what came, the user info of the address hidden and no header shown.
TEST_P(TransportTest, TraceGivesOneLinePerExchangeWithoutCredentials) {
  ScriptedHttpServer server([](const ScriptedRequest& r) {
    if (r.path == "/moved")
      return ScriptedReply{"HTTP/1.1 302 Found\r\nLocation: /ok\r\nContent-Length: 0\r\n\r\n"};
    return FaultyServer(r);
  });
  ASSERT_FALSE(server.Start());
  std::vector<std::string> lines;
  auto client = Client(
      TransportOptions{.Trace = [&lines](std::string_view line) { lines.emplace_back(line); }});
  const std::string to = "to=127.0.0.1:" + std::to_string(server.port());
  const std::string secret_base = "http://user:s3cret@127.0.0.1:" + std::to_string(server.port());
  HTTPRequest moved = Get(secret_base + "/moved");
  moved.Header.emplace_back("Authorization", "Bearer tok-123");
  moved.Attempt = "retry 2";
  HTTPResponsePtr resp;
  ASSERT_FALSE(client->Do(moved, &resp));
  ASSERT_EQ(lines.size(), 1u);
  const std::string want_start =
      "trace: GET http://xxxxx@127.0.0.1:" + std::to_string(server.port()) +
      "/moved attempt=retry 2 status=200 type=\"application/json\" bytes=2 time=";
  EXPECT_EQ(lines[0].substr(0, want_start.size()), want_start) << lines[0];
  EXPECT_NE(lines[0].find(" " + to + " proxy=none redirects=1"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("error="), std::string::npos) << lines[0];

  ASSERT_TRUE(client->Do(Get(server.base_url() + "/close"), &resp));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("/close attempt=first status=none type=\"\" bytes=0 time="),
            std::string::npos)
      << lines[1];
  const std::string want_end = " redirects=0 error=\"Empty reply from server\"";
  EXPECT_EQ(lines[1].substr(lines[1].size() - want_end.size()), want_end) << lines[1];
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    EXPECT_EQ(line.find("tok-123"), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  }
}

// An answer body past the limit ends the exchange at once, whether it comes
// plain and endless or as a small compressed body that decodes into a
// large one.
TEST_P(TransportTest, AnswerBodyPastTheLimitEndsTheExchange) {
  LoopbackServer server;
  server.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
      // Chunks of 16384 bytes: six make 98304, still under the limit of 100000, and the seventh
      // passes it.
      static const std::string chunk(16 << 10, ' ');
      return sink.write(chunk.data(), chunk.size());  // until the client goes away
    });
  });
  server.Get("/bomb", [](const httplib::Request&, httplib::Response& res) {
    // Four MiB of one repeated character pack into a few kilobytes, far below the limit. The
    // exchange can thus be stopped only by counting the bytes after decoding.
    std::string zeros(4 << 20, '0');
    std::string packed;
    httplib::detail::gzip_compressor gz;
    // The true marks this as the last input, so the compressor writes a complete gzip stream.
    gz.compress(zeros.data(), zeros.size(), true, [&](const char* d, size_t n) {
      packed.append(d, n);
      return true;
    });
    res.set_header("Content-Encoding", "gzip");
    res.set_content(packed, "application/vnd.quarmondsoftware.scan-5+json");
  });
  server.Get("/exact", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(100000, 'x'), "text/plain");
  });
  ASSERT_FALSE(server.Start());
  // One client serves all three paths, so the last request also shows that the transport still
  // works after two exchanges were cut off.
  auto client = Client(TransportOptions{.MaxBodyBytes = 100000});
  for (const char* path : {"/endless", "/bomb"}) {
    std::string url = server.base_url() + path;
    HTTPResponsePtr resp;
    util::Error err = client->Do(Get(url), &resp);
    EXPECT_EQ(err.message(),
              "GET \"" + url + "\": the answer body is larger than the limit of 100000 bytes");
    EXPECT_FALSE(resp);
  }
  // The limit is on the body alone: one exactly at it passes.
  HTTPResponsePtr resp;
  ASSERT_FALSE(client->Do(Get(server.base_url() + "/exact"), &resp));
  EXPECT_EQ(resp->Body.size(), 100000u);
}

// A byte every 100 ms gives about ten within the limit of one second. The transfer is never silent
// for long, so it is the overall limit that has to end it.
TEST_P(TransportTest, TricklingAnswerEndsAtTheRequestTimeLimit) {
  LoopbackServer server;
  server.Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return sink.write(" ", 1);
    });
  });
  ASSERT_FALSE(server.Start());
  auto client = Client(TransportOptions{.RequestTimeout = std::chrono::seconds(1)});
  std::string url = server.base_url() + "/trickle";
  HTTPResponsePtr resp;
  util::Error err = client->Do(Get(url), &resp);
  // A search from position 0 that must match at 0 is a test for a prefix. The rest of the message
  // holds the measured time and byte count, which vary from run to run.
  EXPECT_EQ(err.message().rfind("GET \"" + url + "\": Operation timed out after ", 0), 0u)
      << err.message();
  // Bytes had come, so the request is not one left unanswered.
  EXPECT_FALSE(err.Is(NoAnswerError()));
  EXPECT_TRUE(IsTimeOut(err));
}

TEST_P(TransportTest, FailuresCarryTheCauseOfTheirKind) {
  LoopbackServer server;
  server.Get("/mute", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.set_content("late", "text/plain");
  });
  ASSERT_FALSE(server.Start());
  auto client = Client(TransportOptions{.RequestTimeout = std::chrono::milliseconds(300)});
  HTTPResponsePtr resp;
  util::Error err = client->Do(Get(server.base_url() + "/mute"), &resp);
  EXPECT_TRUE(IsTimeOut(err)) << err.message();
  EXPECT_TRUE(err.Is(NoAnswerError())) << err.message();  // no byte had come

  // A port nobody listens on.
  const int port = testsupport::FreeLoopbackPort();
  ASSERT_NE(port, 0);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  err = client->Do(Get(url), &resp);
  EXPECT_TRUE(err.Is(RefusedError())) << err.message();
  EXPECT_FALSE(err.Is(NoAnswerError()));  // not retried by the back-off strategy
  EXPECT_FALSE(IsTimeOut(err));
}

TEST_P(TransportTest, TrustsTheCAFileOptionAndNotTheEnvironment) {
  LoopbackServer server(LoopbackServer::Scheme::kHttps);
  server.Get("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  ASSERT_FALSE(server.Start());
  // The variables are cleared for this test and put back after it.
  struct SavedVariable {
    const char* name;
    std::optional<std::string> value;
  };
  std::vector<SavedVariable> saved;
  // From here until the variables are put back the test uses EXPECT and no ASSERT: an ASSERT that
  // fails returns at once and would leave the process with its environment changed.
  for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    const char* value = std::getenv(name);
    // The value is copied because the pointer from getenv may become invalid once the environment
    // changes. The optional tells a variable that was unset from one that was set but empty.
    saved.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
    unsetenv(name);
  }
  struct Case {
    std::string name;
    std::string ca_file;   // the option
    std::string env_file;  // SSL_CERT_FILE, unset when empty
    bool trusted;
  };
  const Case cases[] = {
      {"option alone", server.ca_file(), "", true},
      {"option over a variable naming another bundle", server.ca_file(), "/nonexistent/ca.pem",
       true},
      {"variable alone: the transport does not read it", "", server.ca_file(), false},
      {"neither", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.env_file.empty()) setenv("SSL_CERT_FILE", c.env_file.c_str(), 1);
    HTTPResponsePtr resp;
    // A new client for each case: a connection kept from a trusted case could otherwise carry a
    // later request without its certificate being checked again.
    util::Error err =
        Client(TransportOptions{.CAFile = c.ca_file})->Do(Get(server.base_url() + "/x"), &resp);
    // Unset before the checks, so the next case starts with a clean environment.
    unsetenv("SSL_CERT_FILE");
    EXPECT_EQ(!err, c.trusted) << err.message();
    if (c.trusted && !err) {
      EXPECT_EQ(resp->Body, "{}");
    }
  }
  EXPECT_EQ(server.request_count(), 2u);  // the untrusted ones never reached the server
  for (const SavedVariable& v : saved) {
    if (v.value) setenv(v.name, v.value->c_str(), 1);
  }
}

// The number goes together with the blank, or the colon and blank, before it: "stream: 137,"
// becomes "stream,". The word must stand alone, so "upstream 502" is left as it is.
TEST(CurlExchangeTest, ErrorTextsLoseTheNumbersOfHTTP2Streams) {
  const std::pair<const char*, const char*> cases[] = {
      {"HTTP/2 stream 87 was not closed cleanly: INTERNAL_ERROR (err 2)",
       "HTTP/2 stream was not closed cleanly: INTERNAL_ERROR (err 2)"},
      {"HTTP/2 stream 1 was reset", "HTTP/2 stream was reset"},
      {"Invalid HTTP header field was received: frame type: 1, stream: 137, name: [x]",
       "Invalid HTTP header field was received: frame type: 1, stream, name: [x]"},
      {"stream 3", "stream"},
      // Nothing else changes: no number, a number not after the word, other words.
      {"Stream error in the HTTP/2 framing layer", "Stream error in the HTTP/2 framing layer"},
      {"upstream 502 from 10.0.0.1", "upstream 502 from 10.0.0.1"},
      {"stream was closed, 2 left", "stream was closed, 2 left"},
      {"Operation timed out after 300000 milliseconds with 0 bytes received",
       "Operation timed out after 300000 milliseconds with 0 bytes received"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(WithoutStreamNumbers(in), want) << in;
}

// The concurrent transport on the calling thread (1) and on transfer
// threads (3; with 2 in flight, 2).
class ConcurrentTransportTest : public ::testing::TestWithParam<int> {
 protected:
  std::shared_ptr<ConcurrentTransport> Concurrent(TransportOptions options) {
    options.Threads = GetParam();
    return std::dynamic_pointer_cast<ConcurrentTransport>(NewHTTPClient(options));
  }
};

INSTANTIATE_TEST_SUITE_P(Threads, ConcurrentTransportTest, ::testing::Values(1, 3),
                         [](const auto& info) {
                           return std::string(info.param > 1 ? "Threaded" : "CallingThread");
                         });

// Answers started ahead share the budget: with room for two answers of four
// in flight, at most two come whole and the others are stopped with the
// budget's cause; the budget then reads as full until an answer is taken.
// An exchange the caller claims, and one sent with Do, are outside it.
TEST_P(ConcurrentTransportTest, AnswersStartedAheadShareOneBudget) {
  LoopbackServer server;
  server.Get("/big/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.matches[1].str() + std::string(40000, ' '), "text/plain");
  });
  ASSERT_FALSE(server.Start());
  auto transport = Concurrent(TransportOptions{.Parallel = 5, .AheadBudgetBytes = 100000});
  ASSERT_TRUE(transport);
  std::vector<std::shared_ptr<const HTTPRequest>> requests;
  std::vector<ConcurrentTransport::Exchange> exchanges;
  for (int i = 0; i < 5; ++i) {
    requests.push_back(
        std::make_shared<HTTPRequest>(Get(server.base_url() + "/big/" + std::to_string(i))));
    exchanges.push_back(transport->Start(requests.back()));
  }
  transport->Claim(exchanges[0]);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto all_finished = [&] {
    return std::all_of(exchanges.begin(), exchanges.end(),
                       [&](auto id) { return transport->Finished(id); });
  };
  while (!all_finished() && std::chrono::steady_clock::now() < until)
    transport->Step(std::chrono::milliseconds(100));
  ASSERT_TRUE(all_finished());

  EXPECT_NE(transport->Peek(exchanges[0]), nullptr) << transport->PeekError(exchanges[0]).message();
  int whole = 0, stopped = 0;
  ConcurrentTransport::Exchange one_whole = 0;
  for (size_t i = 1; i < exchanges.size(); ++i) {
    if (transport->Peek(exchanges[i]) != nullptr) {
      ++whole;
      one_whole = exchanges[i];
    } else {
      EXPECT_TRUE(transport->PeekError(exchanges[i]).Is(OverBudgetError()))
          << transport->PeekError(exchanges[i]).message();
      ++stopped;
    }
  }
  EXPECT_LE(whole, 2);
  EXPECT_GE(stopped, 2);
  EXPECT_TRUE(transport->BudgetFull());

  HTTPResponsePtr resp;
  ASSERT_FALSE(transport->Do(Get(server.base_url() + "/big/9"), &resp));
  EXPECT_EQ(resp->Body.size(), 40001u);
  ASSERT_NE(one_whole, 0u);
  ASSERT_FALSE(transport->Take(one_whole, &resp));
  EXPECT_EQ(resp->Body.size(), 40001u);
  EXPECT_FALSE(transport->BudgetFull());
}

// A front that ends each connection after a few requests refuses the
// streams in flight beyond them (GOAWAY): the server never saw those, and
// libcurl sends them again on a new connection, so every exchange is
// answered and the server sees each request once. Ten requests a
// connection with 16 in flight end four connections or more, six streams
// refused at each end. With five a connection (eight ends or more, eleven
// of the 16 refused at each) a busy machine now and then saw a connection's
// end turn into an error of libcurl's own, past its limit of five re-sends
// of a stream or in its HTTP/2 framing, with the single-thread transport
// as with the threaded one.
TEST_P(ConcurrentTransportTest, StreamsRefusedAtTheEndOfAConnectionAreSentAgain) {
  ScriptedHttpServer server([](const ScriptedRequest& r) {
    return ScriptedReply{testsupport::Answer(200, "text/plain", r.path)};
  });
  ASSERT_FALSE(server.Start());
  if (!testsupport::H2Front::Available()) GTEST_SKIP() << "nginx is not installed";
  testsupport::H2Front front(server.port(), 10);
  ASSERT_FALSE(front.Start());
  auto transport = Concurrent(TransportOptions{.Parallel = 16, .CAFile = front.ca_file()});
  std::vector<ConcurrentTransport::Exchange> ids;
  for (int i = 0; i < 40; ++i) {
    ids.push_back(transport->Start(
        std::make_shared<HTTPRequest>(Get(front.base_url() + "/n/" + std::to_string(i)))));
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    HTTPResponsePtr resp;
    util::Error err = transport->Take(ids[i], &resp);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(resp->Body, "/n/" + std::to_string(i));
  }
  EXPECT_EQ(server.request_count(), 40u);
}

TEST_P(ConcurrentTransportTest, KeepsUpToParallelExchangesInFlightOnAsManyConnections) {
  LoopbackServer server;
  std::atomic<int> now{0}, most{0};
  server.Get("/slow/(\\d+)", [&](const httplib::Request& req, httplib::Response& res) {
    int in = ++now;
    for (int seen = most.load(); in > seen && !most.compare_exchange_weak(seen, in);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    --now;
    res.set_content(req.matches[1].str(), "text/plain");
  });
  ASSERT_FALSE(server.Start());
  auto transport = Concurrent(TransportOptions{.Parallel = 3});
  ASSERT_TRUE(transport);
  std::vector<std::shared_ptr<const HTTPRequest>> requests;
  std::vector<ConcurrentTransport::Exchange> exchanges;
  for (int i = 0; i < 9; ++i) {
    requests.push_back(
        std::make_shared<HTTPRequest>(Get(server.base_url() + "/slow/" + std::to_string(i))));
    exchanges.push_back(transport->Start(requests.back()));
  }
  // Taken in reverse: each answer is the one of its own exchange.
  for (int i = 8; i >= 0; --i) {
    HTTPResponsePtr resp;
    ASSERT_FALSE(transport->Take(exchanges[static_cast<size_t>(i)], &resp));
    EXPECT_EQ(resp->Body, std::to_string(i));
  }
  EXPECT_EQ(most.load(), 3);
  EXPECT_EQ(server.request_count(), 9u);
  EXPECT_EQ(server.connection_count(), 3u);
}

// A server whose first answers come slowly (so that one thread may carry
// its exchanges), then quickly: the exchanges keep to Parallel connections
// however the transport places them, and each answer is its own. In the
// first script the slow burst has every exchange in flight at once; in the
// second the quick answers come one at a time first, so the exchanges move
// to the transfer threads with the slow server's connection still open.
TEST_P(ConcurrentTransportTest, ServerFirstSlowThenFastKeepsToParallelConnections) {
  constexpr int kInFlight = 6;
  struct Burst {
    const char* kind;
    int count, times;
  };
  const std::vector<std::vector<Burst>> scripts = {
      {{"slow", 1, 1}, {"slow", kInFlight, 1}, {"fast", kInFlight, 5}},
      {{"slow", 1, 1}, {"fast", 1, 5}, {"fast", kInFlight, 5}},
  };
  for (size_t s = 0; s < scripts.size(); ++s) {
    SCOPED_TRACE("script " + std::to_string(s));
    LoopbackServer server;
    server.http().new_task_queue = [] { return new httplib::ThreadPool(size_t{2} * kInFlight); };
    server.Get("/(slow|fast)/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
      if (req.matches[1] == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(30));
      res.set_content(req.matches[2].str(), "text/plain");
    });
    ASSERT_FALSE(server.Start());
    auto transport = Concurrent(TransportOptions{.Parallel = kInFlight});
    ASSERT_TRUE(transport);
    int n = 0;
    auto burst = [&](const char* kind, int count) {
      std::vector<std::pair<ConcurrentTransport::Exchange, int>> started;
      for (int i = 0; i < count; ++i, ++n) {
        started.emplace_back(transport->Start(std::make_shared<HTTPRequest>(
                                 Get(server.base_url() + "/" + kind + "/" + std::to_string(n)))),
                             n);
      }
      for (auto [id, want] : started) {
        HTTPResponsePtr resp;
        ASSERT_FALSE(transport->Take(id, &resp)) << kind << " " << want;
        EXPECT_EQ(resp->Body, std::to_string(want));
      }
    };
    for (const Burst& b : scripts[s]) {
      for (int t = 0; t < b.times; ++t) burst(b.kind, b.count);
    }
    EXPECT_EQ(server.request_count(), static_cast<size_t>(n));
    EXPECT_LE(server.connection_count(), static_cast<size_t>(kInFlight));
  }
}

TEST_P(ConcurrentTransportTest, CancelledExchangeIsForgotten) {
  LoopbackServer server;
  server.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    res.set_content("late", "text/plain");
  });
  server.Get("/quick", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("quick", "text/plain");
  });
  ASSERT_FALSE(server.Start());
  auto transport = Concurrent(TransportOptions{.Parallel = 2});
  auto slow = std::make_shared<HTTPRequest>(Get(server.base_url() + "/slow"));
  ConcurrentTransport::Exchange id = transport->Start(slow);
  transport->Step(std::chrono::milliseconds(50));
  transport->Cancel(id);
  EXPECT_TRUE(transport->Finished(id));
  HTTPResponsePtr resp;
  EXPECT_EQ(transport->Take(id, &resp).message(), "no such HTTP exchange");
  ASSERT_FALSE(transport->Do(Get(server.base_url() + "/quick"), &resp));
  EXPECT_EQ(resp->Body, "quick");
}

// A gate handlers wait at until the test opens it (or `limit` passes).
class Gate {
 public:
  void Wait(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, limit, [&] { return open_; });
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Step gives control back as soon as one more exchange is finished, with
// the others still in flight, and after max_wait when none finishes.
TEST_P(ConcurrentTransportTest, StepReturnsOnceAnotherExchangeFinishesOrTheWaitIsOver) {
  Gate gate;
  LoopbackServer server;
  server.Get("/held", [&](const httplib::Request&, httplib::Response& res) {
    gate.Wait(std::chrono::seconds(10));
    res.set_content("held", "text/plain");
  });
  server.Get("/quick", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("quick", "text/plain");
  });
  ASSERT_FALSE(server.Start());
  auto transport = Concurrent(TransportOptions{.Parallel = 2});
  // The quick one first: over HTTP/1.1 a second exchange waits for the
  // first answer to learn that the connection cannot carry both.
  auto quick = transport->Start(std::make_shared<HTTPRequest>(Get(server.base_url() + "/quick")));
  auto held = transport->Start(std::make_shared<HTTPRequest>(Get(server.base_url() + "/held")));
  transport->Step(std::chrono::seconds(60));
  ASSERT_TRUE(transport->Finished(quick));
  ASSERT_NE(transport->Peek(quick), nullptr);
  EXPECT_EQ(transport->Peek(quick)->Body, "quick");
  EXPECT_FALSE(transport->Finished(held));
  EXPECT_EQ(transport->Peek(held), nullptr);
  // The held one now reaches the server on a connection of its own.
  for (int i = 0; i < 100 && server.request_count() < 2; ++i)
    transport->Step(std::chrono::milliseconds(30));
  EXPECT_EQ(server.request_count(), 2u);
  transport->Step(util::Duration::zero());
  EXPECT_FALSE(transport->Finished(held));
  gate.Open();
  HTTPResponsePtr resp;
  ASSERT_FALSE(transport->Take(held, &resp));
  EXPECT_EQ(resp->Body, "held");
}

// A Step waiting while an exchange is held returns when one started after
// it finishes, wherever each runs (the held one on the loop the caller's
// thread waits in, the quick ones beside it or on a transfer thread, whose
// results have to end that wait). Not a matter of speed: ten quick answers
// take milliseconds, and a wait they did not end would last until
// libcurl's own timer (about a second each) or the held answer (30 s).
TEST_P(ConcurrentTransportTest, StepWaitingBehindAHeldExchangeReturnsWhenALaterOneFinishes) {
  Gate gate;
  LoopbackServer server;
  server.Get("/held", [&](const httplib::Request&, httplib::Response& res) {
    gate.Wait(std::chrono::seconds(30));
    res.set_content("held", "text/plain");
  });
  server.Get("/quick/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.matches[1].str(), "text/plain");
  });
  ASSERT_FALSE(server.Start());
  auto transport = Concurrent(TransportOptions{.Parallel = 4});
  HTTPResponsePtr resp;
  ASSERT_FALSE(transport->Do(Get(server.base_url() + "/quick/0"), &resp));  // learns the server
  auto held = transport->Start(std::make_shared<HTTPRequest>(Get(server.base_url() + "/held")));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i <= 10; ++i) {
    auto quick = transport->Start(
        std::make_shared<HTTPRequest>(Get(server.base_url() + "/quick/" + std::to_string(i))));
    while (!transport->Finished(quick)) transport->Step(std::chrono::seconds(60));
    ASSERT_NE(transport->Peek(quick), nullptr) << transport->PeekError(quick).message();
    EXPECT_EQ(transport->Peek(quick)->Body, std::to_string(i));
    ASSERT_FALSE(transport->Take(quick, &resp));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(transport->Finished(held));
  gate.Open();
  ASSERT_FALSE(transport->Take(held, &resp));
  EXPECT_EQ(resp->Body, "held");
}

// Exchanges driven the way the look-ahead drives them: a few in flight,
// finishing out of order, each finished one taken and a new one started in
// its place on the handle it left. Every answer is its own exchange's.
TEST_P(ConcurrentTransportTest, ExchangesFinishingOutOfOrderKeepTheirOwnAnswers) {
  constexpr int kExchanges = 40;
  constexpr size_t kInFlight = 6;
  LoopbackServer server;
  server.http().new_task_queue = [] { return new httplib::ThreadPool(kInFlight); };
  server.Get("/n/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1].str());
    std::this_thread::sleep_for(std::chrono::milliseconds(n * 7 % 5 * 15));
    res.set_content(req.matches[1].str(), "text/plain");
  });
  ASSERT_FALSE(server.Start());
  auto transport = Concurrent(TransportOptions{.Parallel = static_cast<int>(kInFlight)});
  std::vector<std::pair<ConcurrentTransport::Exchange, int>> in_flight;
  int started = 0;
  int taken = 0;
  bool out_of_order = false;
  for (int round = 0; taken < kExchanges && round < 200; ++round) {
    while (in_flight.size() < kInFlight && started < kExchanges) {
      auto req =
          std::make_shared<HTTPRequest>(Get(server.base_url() + "/n/" + std::to_string(started)));
      in_flight.emplace_back(transport->Start(req), started++);
    }
    transport->Step(std::chrono::milliseconds(200));
    for (size_t i = 0; i < in_flight.size();) {
      auto [id, n] = in_flight[i];
      if (!transport->Finished(id)) {
        ++i;
        continue;
      }
      if (i != 0) out_of_order = true;
      HTTPResponsePtr resp;
      ASSERT_FALSE(transport->Take(id, &resp)) << n;
      EXPECT_EQ(resp->Body, std::to_string(n));
      in_flight.erase(in_flight.begin() + static_cast<std::ptrdiff_t>(i));
      ++taken;
    }
  }
  EXPECT_EQ(taken, kExchanges);
  EXPECT_TRUE(out_of_order);
  EXPECT_LE(server.connection_count(), kInFlight);
}

}  // namespace
}  // namespace apiclient
