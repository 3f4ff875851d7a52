/*
 * Checks how one attempt at a request is classified, with responses and transport errors built in
 * memory and no server. A table drives ClassifyOutcome through statuses and wrapped errors, then
 * compares the kind and the rules that follow from it. A second test covers the wait taken from
 * Retry-After.
 */
#include "apiclient/outcome.h"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "apiclient/transport.h"

namespace apiclient {
namespace {

using std::chrono::seconds;

// An empty `retry_after` leaves the header out altogether, rather than sending it with an empty
// value.
HTTPResponse Answer(int status, std::string retry_after = "") {
  HTTPResponse r;
  r.StatusCode = status;
  if (!retry_after.empty()) r.Header.emplace_back("Retry-After", retry_after);
  return r;
}

// Wraps the marker error as a cause, so the rows pass only if classification looks through the
// chain and not just at the outermost error.
util::Error Caused(const util::Error& cause) {
  return util::Error::WithCause("GET x: boom", cause);
}

struct Case {
  const char* what;
  std::optional<int> status;  // none: a transport failure
  util::Error transport;
  OutcomeKind kind;
  bool get_again;
  bool post_again;
  bool lowers_pace;
  bool lowers_in_flight;
};

// Every kind the client tells apart, and what each lets the retry strategy,
// the pacer and the look-ahead do.
TEST(OutcomeTest, EveryKindAndWhatItAllows) {
  // The budget row is in passing yet lets neither method go again, so kind alone does not decide a
  // resend.
  const Case cases[] = {
      {"200", 200, {}, OutcomeKind::kAnswer, false, false, false, false},
      {"404", 404, {}, OutcomeKind::kAnswer, false, false, false, false},
      {"500", 500, {}, OutcomeKind::kAnswer, false, false, false, false},
      {"429", 429, {}, OutcomeKind::kRefused, true, true, true, true},
      {"503", 503, {}, OutcomeKind::kRefused, true, true, true, true},
      {"502", 502, {}, OutcomeKind::kPassing, true, false, false, false},
      {"504", 504, {}, OutcomeKind::kPassing, true, false, false, false},
      {"refused", std::nullopt, Caused(RefusedError()), OutcomeKind::kPassing, true, true, false,
       true},
      {"lost", std::nullopt, Caused(NoAnswerError()), OutcomeKind::kPassing, true, false, false,
       false},
      {"silent", std::nullopt, Caused(TimedOutUnansweredError()), OutcomeKind::kPassing, true,
       false, false, true},
      {"budget", std::nullopt, Caused(OverBudgetError()), OutcomeKind::kPassing, false, false,
       false, false},
      {"slow after status", std::nullopt, Caused(TimedOutError()), OutcomeKind::kFinal, false,
       false, false, false},
      {"tls", std::nullopt, util::Error::New("SSL certificate problem"), OutcomeKind::kFinal, false,
       false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // For a transport row this is a placeholder with status 0; the null pointer passed below keeps
    // it from being classified.
    HTTPResponse response = Answer(c.status.value_or(0));
    const Outcome o = ClassifyOutcome(c.status ? &response : nullptr, c.transport, 0);
    EXPECT_EQ(o.kind(), c.kind);
    EXPECT_EQ(o.MayResend("GET"), c.get_again);
    EXPECT_EQ(o.MayResend("POST"), c.post_again);
    EXPECT_EQ(o.rules().lowers_pace, c.lowers_pace);
    EXPECT_EQ(o.rules().lowers_in_flight, c.lowers_in_flight);
    EXPECT_EQ(o.Stands(), c.kind == OutcomeKind::kAnswer || c.kind == OutcomeKind::kFinal);
  }
}

TEST(OutcomeTest, RetryAfterIsReadFromRefusalsAndFailuresOnly) {
  HTTPResponse refused = Answer(429, "30");
  EXPECT_EQ(ClassifyOutcome(&refused, {}, 0).retry_after,
            std::optional<util::Duration>(seconds(30)));
  // An HTTP date, against the moment given.
  HTTPResponse dated = Answer(503, "Thu, 01 Jan 1970 00:01:40 GMT");
  // The date is 100 seconds after the epoch and `now` is 90, which leaves a wait of 10 seconds.
  EXPECT_EQ(ClassifyOutcome(&dated, {}, 90).retry_after,
            std::optional<util::Duration>(seconds(10)));
  // A value that does not parse leaves the wait unset; the 503 is still a refusal.
  HTTPResponse junk = Answer(503, "soon");
  EXPECT_FALSE(ClassifyOutcome(&junk, {}, 0).retry_after.has_value());
  // An answer that stands keeps no wait, whatever it says.
  HTTPResponse moved = Answer(200, "5");
  // Classification returns for a standing answer before the header is read.
  EXPECT_FALSE(ClassifyOutcome(&moved, {}, 0).retry_after.has_value());
}

}  // namespace
}  // namespace apiclient
