// Sending ahead against a loopback server: the look-ahead that New puts over
// a client with a concurrent HTTP client, and the client's waits while
// requests sent ahead are in flight; and the look-ahead's table over the
// fake concurrent transport: what is sent when, and what the loop is given.
#include "apiclient/look_ahead.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "apiclient/pacer.h"
#include "json/record.h"
#include "testing/fake_concurrent_transport.h"
#include "testing/loopback_server.h"

namespace apiclient {
namespace {

using testsupport::LoopbackServer;

struct Named {
  std::string Name;
};
JSON_RECORD(Named, JSON_FIELD(Name, "name"));

RequestMeta Get(const std::string& path) {
  RequestMeta req;
  req.Description = "Get " + path;
  req.Path = path;
  return req;
}

// A clock that stands still until a wait, which does the work it is given
// once and then moves the clock by the whole wait. `on_wait` is called as a
// wait begins.
class WorkingClock : public Clock {
 public:
  TimePoint Now() override { return now_; }
  void Sleep(util::Duration wait, const Busy& busy) override {
    if (wait <= util::Duration::zero()) return;
    if (on_wait) on_wait();
    if (busy) {
      busy(wait);
      ++busy_waits_;
    }
    now_ += wait;
  }
  int busy_waits() const { return busy_waits_; }
  std::function<void()> on_wait;

 private:
  TimePoint now_{std::chrono::hours(1)};
  int busy_waits_ = 0;
};

// Sends a request again once, five seconds after an answer of 500.
class AgainAfterServerError : public RetryStrategy {
 public:
  std::pair<bool, util::Duration> Retry(util::Duration* /*delay*/, int attempt,
                                        const HTTPResponse* response,
                                        const util::Error& /*transport*/) override {
    return {attempt == 0 && response != nullptr && response->StatusCode == 500,
            std::chrono::seconds(5)};
  }
  std::pair<bool, util::Duration> ShouldRetry(int /*status*/) override {
    return {false, util::Duration::zero()};
  }
};

class SendingAheadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The number of requests for /count seen so far, this one included.
    server_.Get("/count", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"name":")" + std::to_string(++counted_) + R"("})", "application/json");
    });
    server_.Get("/other", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"name":"other"})", "application/json");
    });
    server_.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      res.set_content(R"({"name":"slow"})", "application/json");
    });
    server_.Get("/fails-once", [this](const httplib::Request&, httplib::Response& res) {
      if (++failed_ == 1) {
        res.status = 500;
        return;
      }
      res.set_content(R"({"name":"second"})", "application/json");
    });
    ASSERT_FALSE(server_.Start());
  }

  std::vector<Option> Options(std::vector<Option> more = {}) const {
    more.insert(more.begin(), WithHTTPClient(NewHTTPClient(TransportOptions{.Parallel = 4})));
    return more;
  }

  LoopbackServer server_;
  std::atomic<int> counted_{0};
  std::atomic<int> failed_{0};
};

// A part of a run that ends (its AnnouncementScope goes) drops what it
// announced and did not ask for: a later request for the same thing is
// sent again, never answered by the part's guess.
TEST_F(SendingAheadTest, AGuessDoesNotOutliveThePartThatAnnouncedIt) {
  std::shared_ptr<APIClientImpl> client;
  ASSERT_FALSE(New("Test API", server_.base_url() + "/", Options(), &client));
  Named got;
  {
    AnnouncementScope part(*client);
    client->Expect(Get("count"), {});
    // The exchanges progress only while the client works: other requests
    // drive the guess until the server has answered it.
    for (int i = 0; i < 200 && counted_ == 0; ++i) {
      ASSERT_FALSE(client->DoReq(Get("other"), Target::Of(&got), Target()));
    }
    ASSERT_EQ(counted_, 1);
  }
  ASSERT_FALSE(client->DoReq(Get("count"), Target::Of(&got), Target()));
  EXPECT_EQ(got.Name, "2");
  EXPECT_EQ(counted_, 2);

  // Within a part the guess is what the loop gets, and nothing is sent
  // twice.
  {
    AnnouncementScope part(*client);
    client->Expect(Get("count"), {});
    for (int i = 0; i < 200 && counted_ == 2; ++i) {
      ASSERT_FALSE(client->DoReq(Get("other"), Target::Of(&got), Target()));
    }
    ASSERT_FALSE(client->DoReq(Get("count"), Target::Of(&got), Target()));
  }
  EXPECT_EQ(got.Name, "3");
  EXPECT_EQ(counted_, 3);
}

// While a request waits out its back-off, the exchanges already in flight
// go on through the client's clock: the slow request started ahead, still
// in flight when the wait begins, has its answer once the retry is done,
// without a step of its own.
TEST_F(SendingAheadTest, ABackOffWaitDrivesTheRequestsInFlight) {
  auto clock = std::make_shared<WorkingClock>();
  APIClient client;
  client.Service = "Test API";
  ASSERT_FALSE(ParseURL(server_.base_url() + "/", &client.BaseURL));
  for (const Option& option :
       Options({WithClock(clock), WithRetryPolicy(std::make_shared<AgainAfterServerError>())})) {
    option(client);
  }
  Named got;
  // One request first, so that the transport knows the server's protocol
  // and gives the next two a connection each at once.
  ASSERT_FALSE(client.DoReq(Get("other"), Target::Of(&got), Target()));
  std::shared_ptr<StartedRequest> slow = client.Start(Get("slow"));
  bool ready_as_the_wait_began = true;
  clock->on_wait = [&] { ready_as_the_wait_began = client.Ready(*slow); };
  ASSERT_FALSE(client.DoReq(Get("fails-once"), Target::Of(&got), Target()));
  EXPECT_EQ(got.Name, "second");
  EXPECT_EQ(clock->busy_waits(), 1);
  EXPECT_FALSE(ready_as_the_wait_began);
  EXPECT_TRUE(client.Ready(*slow));
  ASSERT_FALSE(client.Await(*slow, Target::Of(&got), Target()));
  EXPECT_EQ(got.Name, "slow");
}

// One row of the look-ahead's table: a script of what the server answers
// (by path, one answer per attempt, the last one repeating) and of what
// the loop does, and what must come of it.
using Fake = testsupport::FakeConcurrentTransport;
struct Act {
  enum Kind { kExpect, kExpectLater, kAsk, kForget, kForgetAll } kind;
  std::string path{};
  std::string follow_up{};  // kExpect: the path its answer names next
};
struct LookAheadRow {
  const char* name;
  int parallel;
  std::map<std::string, std::vector<Fake::Answer>> answers;
  std::vector<Act> acts;
  // Each request the server saw, in order: path, " alone" when the loop
  // sent it at its turn rather than ahead, and "@" with its time in ms.
  std::vector<std::string> want_seen;
  // What each kAsk gave: the answer's name, or "error".
  std::vector<std::string> want_given;
  int64_t budget_bytes = int64_t{1} << 20;
  // kSlowed: a pacer that a refusal has slowed to 100 a second; kAnyRate:
  // one that has seen first sends refused and the same requests served
  // when sent again (refusals that do not follow the rate).
  enum class Pacing { kNone, kSlowed, kAnyRate } pacing = Pacing::kNone;
};

std::string Body(const std::string& name, size_t padding = 0) {
  return R"({"name":")" + name + R"("})" + std::string(padding, ' ');
}

Fake::Answer Ok(const std::string& name, int ms, size_t padding = 0) {
  return Fake::Answer{.body = Body(name, padding), .after = std::chrono::milliseconds(ms)};
}

// An answer that comes only while its request is the only one in flight.
Fake::Answer Alone(const std::string& name, int ms) {
  Fake::Answer answer = Ok(name, ms);
  answer.alone = true;
  return answer;
}

// The loop's most common script: it announces the paths, then asks for
// each in order.
std::vector<Act> ExpectThenAsk(const std::vector<std::string>& paths) {
  std::vector<Act> acts;
  for (const std::string& path : paths) acts.push_back({Act::kExpect, path});
  for (const std::string& path : paths) acts.push_back({Act::kAsk, path});
  return acts;
}

void RunRow(const LookAheadRow& row) {
  SCOPED_TRACE(row.name);
  auto clock = std::make_shared<ManualClock>();
  std::shared_ptr<Pacer> pacer;
  if (row.pacing == LookAheadRow::Pacing::kSlowed) {
    pacer = std::make_shared<Pacer>();
    for (int i = 0; i < 40; ++i) {
      pacer->Reserve(clock->Now());
      clock->Advance(std::chrono::milliseconds(10));  // 100 a second
    }
    pacer->Answered(clock->Now(), clock->Now(), true);
  } else if (row.pacing == LookAheadRow::Pacing::kAnyRate) {
    pacer = std::make_shared<Pacer>();
    for (size_t i = 0; i < Pacer::kFirst; ++i) pacer->Answered(clock->Now(), clock->Now(), true);
    for (size_t i = 0; i < Pacer::kAgain; ++i) {
      pacer->Answered(clock->Now(), clock->Now(), false, true);
    }
    ASSERT_TRUE(pacer->SentAgainServed());
  }
  auto fake =
      std::make_shared<Fake>(clock, row.parallel, std::chrono::seconds(2), row.budget_bytes);
  for (const auto& [path, answers] : row.answers) fake->Script(path, answers);
  auto client = std::make_unique<APIClient>();
  client->Service = "Test API";
  ASSERT_FALSE(ParseURL("https://sca.test/", &client->BaseURL));
  for (const Option& option : {WithHTTPClient(fake), WithClock(clock), WithPacing(pacer)}) {
    option(*client);
  }
  LookAhead ahead(std::move(client));
  std::vector<std::string> given;
  for (const Act& act : row.acts) {
    switch (act.kind) {
      case Act::kExpect: {
        FollowUp follow_up;
        if (!act.follow_up.empty()) {
          follow_up = [next = act.follow_up](const Response&) -> std::optional<RequestMeta> {
            return Get(next);
          };
        }
        ahead.Expect(Get(act.path), follow_up);
        break;
      }
      case Act::kExpectLater:
        ahead.ExpectLater(Get(act.path));
        break;
      case Act::kAsk: {
        Named got;
        util::Error err = ahead.DoReq(Get(act.path), Target::Of(&got), Target());
        given.push_back(err ? "error" : got.Name);
        break;
      }
      case Act::kForget:
        ahead.Forget();
        break;
      case Act::kForgetAll:
        ahead.ForgetAll();
        break;
    }
  }
  std::vector<std::string> seen;
  for (const Fake::Seen& s : fake->seen()) {
    seen.push_back(
        s.path.substr(1) + (s.ahead ? "" : " alone") + "@" +
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(s.at).count()));
  }
  EXPECT_EQ(seen, row.want_seen);
  EXPECT_EQ(given, row.want_given);
  EXPECT_LE(fake->most_in_flight(), row.parallel);
}

TEST(LookAheadTableTest, SendsGuessesAndHandsOverWhatASequentialRunGets) {
  using A = Act;
  const Fake::Answer silent{.failure = Fake::Failure::kSilent};
  const Fake::Answer refused{.status = 429, .retry_after = "1"};
  const Fake::Answer refused_once{.status = 429, .after = std::chrono::milliseconds(10)};
  const LookAheadRow rows[] = {
      {"a guess that fails in passing is sent again alone at its turn",
       4,
       {{"/a", {Ok("a", 10)}}, {"/b", {Fake::Answer{.status = 502}, Ok("b2", 10)}}},
       {{A::kExpect, "a"}, {A::kExpect, "b"}, {A::kAsk, "a"}, {A::kAsk, "b"}},
       {"a@0", "b@0", "b alone@10"},
       {"a", "b2"}},
      {"a guess refused with Retry-After is sent again alone at its turn",
       4,
       {{"/a", {Ok("a", 10)}}, {"/b", {refused, Ok("b2", 10)}}, {"/c", {Ok("c", 10)}}},
       ExpectThenAsk({"a", "b", "c"}),
       {"a@0", "b@0", "c@0", "b alone@10"},
       {"a", "b2", "c"}},
      {"the awaited request times out while later guesses are answered: it goes again alone",
       3,
       {{"/a", {silent}},
        {"/b", {Ok("b", 90)}},
        {"/c", {Ok("c", 90)}},
        {"/d", {Ok("d", 90)}},
        {"/e", {Ok("e", 90)}},
        {"/f", {Ok("f", 90)}},
        {"/g", {Ok("g", 90)}}},
       {{A::kExpect, "a"},
        {A::kExpectLater, "b"},
        {A::kExpectLater, "c"},
        {A::kExpectLater, "d"},
        {A::kExpectLater, "e"},
        {A::kExpectLater, "f"},
        {A::kExpectLater, "g"},
        {A::kAsk, "a"},
        {A::kAsk, "b"}},
       {"a@0", "b@0", "c@90", "d@180", "e@270", "f@360", "g@450", "a alone@2000"},
       {"error", "b"}},
      {"the awaited request times out alone after the later guesses: its time limit is its own",
       2,
       {{"/a", {silent}}, {"/b", {Ok("b", 10)}}, {"/c", {Ok("c", 10)}}, {"/d", {Ok("d", 10)}}},
       {{A::kExpect, "a"},
        {A::kExpect, "b"},
        {A::kExpect, "c"},
        {A::kExpect, "d"},
        {A::kExpect, "e"},
        {A::kAsk, "a"},
        {A::kAsk, "b"}},
       {"a@0", "b@0", "c@10", "d@20", "e@2000"},
       {"error", "b"}},
      {"a silent server: the others go at a quiet spell, the awaited guess's time limit is its own",
       4,
       {{"/a", {silent}}, {"/b", {silent}}, {"/c", {silent}}},
       {{A::kExpect, "a"}, {A::kExpect, "b"}, {A::kExpect, "c"}, {A::kAsk, "a"}, {A::kAsk, "b"}},
       {"a@0", "b@0", "c@0", "b alone@2000"},
       {"error", "error"}},
      {"a server that answers a request only while it has no other: alike once the others go",
       4,
       {{"/a", {Alone("a", 10)}}, {"/b", {Alone("b", 10)}}, {"/c", {Alone("c", 10)}}},
       ExpectThenAsk({"a", "b", "c"}),
       {"a@0", "b@0", "c@0", "b alone@210", "c alone@220"},
       {"a", "b", "c"}},
      {"a slow answer awaited: the guesses given up at the quiet spell go alone at their turn",
       4,
       {{"/a", {Ok("a", 1000)}}, {"/x", {silent}}},
       {{A::kExpectLater, "x"}, {A::kExpect, "a"}, {A::kAsk, "a"}, {A::kAsk, "x"}},
       {"x@0", "a@0", "x alone@1000"},
       {"a", "error"}},
      {"a follow-up goes out as soon as the answer naming it is in",
       4,
       {{"/s1", {Ok("s1", 10)}},
        {"/s2", {Ok("s2", 10)}},
        {"/v1", {Ok("v1", 10)}},
        {"/v2", {Ok("v2", 10)}}},
       {{A::kExpect, "s1", "v1"},
        {A::kExpect, "s2", "v2"},
        {A::kAsk, "s1"},
        {A::kAsk, "v1"},
        {A::kAsk, "s2"},
        {A::kAsk, "v2"}},
       {"s1@0", "s2@0", "v1@10", "v2@10"},
       {"s1", "v1", "s2", "v2"}},
      {"Forget cancels the next lane in flight; its request then goes alone",
       4,
       {{"/a", {Ok("a", 10)}}, {"/b", {Ok("b", 50)}}},
       {{A::kExpect, "a"}, {A::kExpect, "b"}, {A::kAsk, "a"}, {A::kForget}, {A::kAsk, "b"}},
       {"a@0", "b@0", "b alone@10"},
       {"a", "b"}},
      {"ForgetAll cancels the later lane too",
       4,
       {{"/a", {Ok("a", 10)}}, {"/x", {Ok("x", 50)}}},
       {{A::kExpectLater, "x"}, {A::kExpect, "a"}, {A::kAsk, "a"}, {A::kForgetAll}, {A::kAsk, "x"}},
       {"x@0", "a@0", "x alone@10"},
       {"a", "x"}},
      {"an answer past the budget of answers sent ahead is fetched again",
       4,
       {{"/a", {Ok("a", 10, 50)}}, {"/b", {Ok("b", 10, 50)}}, {"/c", {Ok("c", 10, 50)}}},
       ExpectThenAsk({"a", "b", "c"}),
       {"a@0", "b@0", "c@0", "c alone@10"},
       {"a", "b", "c"},
       100},
      {"once an answer was stopped for the budget, none is started that cannot be kept",
       4,
       {{"/a", {Ok("a", 100, 50)}},
        {"/b", {Ok("b", 10, 50)}},
        {"/c", {Ok("c", 10, 50)}},
        {"/d", {Ok("d", 10, 50)}},
        {"/e", {Ok("e", 10, 50)}},
        {"/f", {Ok("f", 10, 50)}},
        {"/g", {Ok("g", 10, 50)}}},
       ExpectThenAsk({"a", "b", "c", "d", "e", "f", "g"}),
       {"a@0", "b@0", "c@0", "d@0", "e@100", "f@100", "d alone@110", "g@120"},
       {"a", "b", "c", "d", "e", "f", "g"},
       150},
      {"the pacer holding back: guesses wait for the moment it gives",
       4,
       {{"/a", {Ok("a", 1)}}, {"/b", {Ok("b", 1)}}, {"/c", {Ok("c", 1)}}},
       ExpectThenAsk({"a", "b", "c"}),
       {"a@14", "b@28", "c@41"},
       {"a", "b", "c"},
       int64_t{1} << 20,
       LookAheadRow::Pacing::kSlowed},
      {"refusals that do not follow the rate leave the requests in flight alone",
       4,
       {{"/a", {Ok("a", 100)}},
        {"/b", {refused_once, Ok("b", 10)}},
        {"/c", {refused_once, Ok("c", 10)}},
        {"/d", {refused_once, Ok("d", 10)}},
        {"/e", {refused_once, Ok("e", 10)}},
        {"/f", {refused_once, Ok("f", 10)}},
        {"/g", {refused_once, Ok("g", 10)}}},
       ExpectThenAsk({"a", "b", "c", "d", "e", "f", "g"}),
       {"a@0", "b@0", "c@0", "d@0", "e@10", "f@10", "g@10", "b alone@100", "c alone@110",
        "d alone@120", "e alone@130", "f alone@140", "g alone@150"},
       {"a", "b", "c", "d", "e", "f", "g"},
       int64_t{1} << 20,
       LookAheadRow::Pacing::kAnyRate},
  };
  for (const LookAheadRow& row : rows) RunRow(row);

  // Until a lane's first answer tells their size, at most 32 of its guesses
  // are in flight; the rest go as soon as it came.
  LookAheadRow slow_start{
      "before a lane's first answer at most 32 of its guesses are in flight", 64, {}, {}, {}, {}};
  for (int i = 0; i < 40; ++i) {
    const std::string name = "g" + std::to_string(i);
    slow_start.answers["/" + name] = {Ok(name, 10)};
    slow_start.acts.insert(slow_start.acts.begin() + i, Act{Act::kExpectLater, name});
    slow_start.acts.push_back(Act{Act::kAsk, name});
    slow_start.want_seen.push_back(name + (i < 32 ? "@0" : "@10"));
    slow_start.want_given.push_back(name);
  }
  RunRow(slow_start);
}

}  // namespace
}  // namespace apiclient
