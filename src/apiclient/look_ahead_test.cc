// Sending ahead against a loopback server: the look-ahead that New puts over
// a client with a concurrent HTTP client, and the client's waits while
// requests sent ahead are in flight.
#include "apiclient/look_ahead.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "json/record.h"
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

}  // namespace
}  // namespace apiclient
