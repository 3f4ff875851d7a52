// What one attempt of a request came to, judged in this one place for every
// part of the client that acts on it: the retry strategy (may it be sent
// again?), the pacer (does the server ask for a slower rate?) and the
// look-ahead (does an answer to a request sent ahead count, and how many may
// be in flight?). A request sent ahead and a request sent at its turn are
// judged alike, so a failure means the same in either way of sending.
//
// Four kinds:
//
//   kind      attempt came to                               sent again?
//   answer    any status but 429, 502, 503, 504             no: it stands
//   refused   429, 503: "not now", the request not served   any method
//   passing   502, 504; no connection; the connection       no connection: any
//             lost, or the time limit reached, before any   method; the rest:
//             byte of an answer; a guess stopped by the     idempotent methods
//             budget of answers sent ahead                  only
//   final     any other transport failure, a time limit or  no: it stands
//             a reset after part of an answer among them
//
// A request sent ahead whose attempt was refused or failed in passing is
// sent again at its turn; one that came to an answer or a final failure is
// what the request sent at its turn would have got.
#ifndef QSR_APICLIENT_OUTCOME_H_
#define QSR_APICLIENT_OUTCOME_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "apiclient/transport.h"
#include "util/error.h"
#include "util/format.h"

namespace apiclient {

enum class OutcomeKind { kAnswer, kRefused, kPassing, kFinal };

// The finer cause an outcome is classified by; each has one row of rules.
enum class OutcomeCause {
  kAnswered,            // a status that stands
  kTooManyRequests,     // 429
  kUnavailable,         // 503
  kBadGateway,          // 502
  kGatewayTimeout,      // 504
  kNotConnected,        // no connection could be made: nothing was sent
  kLostUnanswered,      // the connection closed or reset before any byte of an answer
  kTimedOutUnanswered,  // a time limit ran out before any byte of an answer
  kOverBudget,          // a request sent ahead, stopped for the budget of answers
  kFailed,              // any other transport failure
};

struct OutcomeRules {
  OutcomeKind kind;
  // A retry may send the request again whatever its method: the server did
  // not act on it.
  bool resend_any_method;
  // A retry may send an idempotent request (GET, HEAD, PUT, DELETE, OPTIONS,
  // TRACE) again.
  bool resend_idempotent;
  // The server asks for fewer requests a second: the pacer drops its rate.
  bool lowers_pace;
  // The server takes fewer requests at once: the requests in flight halve.
  bool lowers_in_flight;
  // The server is in trouble rather than busy: the first back-off bound is
  // the longer one.
  bool trouble;
};

const OutcomeRules& RulesOf(OutcomeCause cause);
// A short lower-case name of the cause ("429", "no connection", ...).
std::string_view CauseName(OutcomeCause cause);

struct Outcome {
  OutcomeCause cause = OutcomeCause::kAnswered;
  // A refused or failed answer's valid Retry-After, as a wait from the
  // moment it was classified.
  std::optional<util::Duration> retry_after;

  const OutcomeRules& rules() const { return RulesOf(cause); }
  OutcomeKind kind() const { return rules().kind; }
  // Whether the strategy may send a request of `method` again after this.
  bool MayResend(std::string_view method) const;
  // Whether an attempt sent ahead counts as the request's outcome.
  bool Stands() const { return kind() == OutcomeKind::kAnswer || kind() == OutcomeKind::kFinal; }
};

// Classifies an attempt by its response (null when none came) and its
// transport error; `now` (seconds since the epoch) places a Retry-After
// given as an HTTP date.
Outcome ClassifyOutcome(const HTTPResponse* response, const util::Error& transport, int64_t now);

bool IsIdempotentMethod(std::string_view method);

}  // namespace apiclient

#endif  // QSR_APICLIENT_OUTCOME_H_
