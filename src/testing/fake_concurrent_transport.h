// A concurrent transport with scripted answers in virtual time, for the
// look-ahead's table test: no sockets. Each request path has a script of
// answers, one per attempt (the last one repeats); an answer comes after
// its delay on the ManualClock the client waits by, and a request whose
// answer takes longer than the time limit ends with the transport's time
// limit error. An answer scripted `alone` comes only to an exchange that
// is the only one in flight: it is silent while others are, and comes
// `after` its exchange was left alone. Step moves the clock to the next answer due (or by its
// wait); Do moves it until its own answer came. Answers of exchanges
// started ahead take their bytes from a budget, as the real transport's
// do, counted when they come.
#ifndef QSR_TESTING_FAKE_CONCURRENT_TRANSPORT_H_
#define QSR_TESTING_FAKE_CONCURRENT_TRANSPORT_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "apiclient/answer_budget.h"
#include "apiclient/transport.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/format.h"

namespace testsupport {

class FakeConcurrentTransport : public apiclient::ConcurrentTransport {
 public:
  enum class Failure { kNone, kSilent, kNoConnection, kLost };
  struct Answer {
    int status = 200;
    std::string body{};
    util::Duration after{};  // from the moment the request went
    std::string retry_after{};
    Failure failure = Failure::kNone;  // kSilent: never answers
    bool alone = false;                // answers only the exchange in flight alone
  };
  struct Seen {
    util::Duration at;  // since the transport was made
    std::string path;
    bool ahead;  // started with Start
  };

  FakeConcurrentTransport(std::shared_ptr<util::ManualClock> clock, int parallel,
                          util::Duration request_timeout, int64_t budget_bytes);

  // The answers to the request for `path` (the URL's path and query, "/a"),
  // one per attempt; the last one repeats. An unscripted path gets 200 with
  // its path as body.
  void Script(const std::string& path, std::vector<Answer> answers);
  const std::vector<Seen>& seen() const { return seen_; }
  // The most exchanges that were in flight at once.
  int most_in_flight() const { return most_in_flight_; }

  util::Error Do(const apiclient::HTTPRequest& req, apiclient::HTTPResponsePtr* response) override;
  Exchange Start(std::shared_ptr<const apiclient::HTTPRequest> req) override;
  bool Finished(Exchange exchange) const override;
  const apiclient::HTTPResponse* Peek(Exchange exchange) const override;
  void Step(util::Duration max_wait) override;
  void TakeFinished(std::vector<Exchange>* finished) override;
  util::Duration SilenceLimit() const override { return request_timeout_; }
  util::Error Take(Exchange exchange, apiclient::HTTPResponsePtr* response) override;
  void Cancel(Exchange exchange) override;
  int Parallel() const override { return parallel_; }
  util::Error PeekError(Exchange exchange) const override;
  void Claim(Exchange exchange) override;
  bool BudgetFull() const override { return budget_.Full(); }
  int64_t BudgetBytes() const override { return budget_.limit(); }

 private:
  struct Flight {
    std::string path;
    util::Clock::TimePoint due;
    util::Clock::TimePoint time_limit;  // when its time limit ends it
    Answer answer;
    bool ahead = false;
    bool claimed = false;
    bool done = false;
    int64_t budgeted = 0;
    util::Error error;
    apiclient::HTTPResponsePtr response;
  };
  Exchange Open(const apiclient::HTTPRequest& req, bool ahead);
  void Land(Exchange id, Flight& f);
  void FinishDue();
  void Realign();
  void Release(Exchange exchange);

  std::shared_ptr<util::ManualClock> clock_;
  const int parallel_;
  const util::Duration request_timeout_;
  const util::Clock::TimePoint began_;
  apiclient::AnswerBudget budget_;
  std::map<std::string, std::vector<Answer>> scripts_;
  std::map<std::string, size_t> attempts_;
  std::map<Exchange, Flight> flights_;
  std::vector<Exchange> finished_;
  std::vector<Seen> seen_;
  Exchange next_ = 1;
  int most_in_flight_ = 0;
};

}  // namespace testsupport

#endif  // QSR_TESTING_FAKE_CONCURRENT_TRANSPORT_H_
