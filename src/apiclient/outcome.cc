#include "apiclient/outcome.h"

#include <array>
#include <cstddef>

#include "apiclient/retry.h"

namespace apiclient {
namespace {

constexpr OutcomeKind kAnswer = OutcomeKind::kAnswer;
constexpr OutcomeKind kRefused = OutcomeKind::kRefused;
constexpr OutcomeKind kPassing = OutcomeKind::kPassing;
constexpr OutcomeKind kFinal = OutcomeKind::kFinal;

struct Row {
  OutcomeCause cause;
  std::string_view name;
  OutcomeRules rules;
};

// One row per cause, in the enum's order. The choices and their reasons:
// - 429 and 503 are refusals: a limiter or an overloaded server turned the
//   request away before acting on it (RFC 9110 §15.5.20, §15.6.4), so any
//   method, a POST included, may go again; the server asks for a slower
//   rate and fewer requests at once.
// - 502 and 504 come from a gateway whose upstream failed: in passing, but
//   the upstream may have acted on the request, so only an idempotent one
//   goes again; they say nothing of the rate.
// - No connection: nothing was sent, so any method may go again; the
//   server (or its listen queue) takes fewer connections at once.
// - The connection lost or the time limit reached before any byte of an
//   answer: in passing, but the request may have been acted on, so only an
//   idempotent one goes again. A silent server is one that takes fewer at
//   once; a closed connection says nothing of that.
// - A guess stopped for the budget of answers sent ahead failed on our side
//   only: sent again at its turn, and it tells nothing of the server.
// - Any other transport failure (TLS, name resolution, a bad URL, a reset or
//   a time limit after part of an answer) is final: sending it again would
//   meet the same, or the answer was already under way and what came of it
//   cannot be told apart from a server that cut it.
constexpr std::array<Row, 10> kRows = {{
    {OutcomeCause::kAnswered, "answer", {kAnswer, false, false, false, false, false}},
    {OutcomeCause::kTooManyRequests, "429", {kRefused, true, true, true, true, false}},
    {OutcomeCause::kUnavailable, "503", {kRefused, true, true, true, true, false}},
    {OutcomeCause::kBadGateway, "502", {kPassing, false, true, false, false, true}},
    {OutcomeCause::kGatewayTimeout, "504", {kPassing, false, true, false, false, true}},
    {OutcomeCause::kNotConnected, "no connection", {kPassing, true, true, false, true, true}},
    {OutcomeCause::kLostUnanswered,
     "connection lost before an answer",
     {kPassing, false, true, false, false, true}},
    {OutcomeCause::kTimedOutUnanswered,
     "time limit before an answer",
     {kPassing, false, true, false, true, true}},
    {OutcomeCause::kOverBudget,
     "over the answer budget",
     {kPassing, false, false, false, false, false}},
    {OutcomeCause::kFailed, "failed", {kFinal, false, false, false, false, false}},
}};

const Row& RowOf(OutcomeCause cause) { return kRows[static_cast<size_t>(cause)]; }

OutcomeCause CauseOfStatus(int status) {
  switch (status) {
    case 429:
      return OutcomeCause::kTooManyRequests;
    case 502:
      return OutcomeCause::kBadGateway;
    case 503:
      return OutcomeCause::kUnavailable;
    case 504:
      return OutcomeCause::kGatewayTimeout;
    default:
      return OutcomeCause::kAnswered;
  }
}

OutcomeCause CauseOfError(const util::Error& err) {
  if (err.Is(RefusedError())) return OutcomeCause::kNotConnected;
  if (err.Is(OverBudgetError())) return OutcomeCause::kOverBudget;
  // A time limit before any answer is caused by NoAnswerError too: asked
  // first.
  if (err.Is(TimedOutUnansweredError())) return OutcomeCause::kTimedOutUnanswered;
  if (err.Is(NoAnswerError())) return OutcomeCause::kLostUnanswered;
  return OutcomeCause::kFailed;
}

}  // namespace

const OutcomeRules& RulesOf(OutcomeCause cause) { return RowOf(cause).rules; }

std::string_view CauseName(OutcomeCause cause) { return RowOf(cause).name; }

bool IsIdempotentMethod(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" ||
         method == "OPTIONS" || method == "TRACE";
}

bool Outcome::MayResend(std::string_view method) const {
  const OutcomeRules& r = rules();
  return r.resend_any_method || (r.resend_idempotent && IsIdempotentMethod(method));
}

Outcome ClassifyOutcome(const HTTPResponse* response, const util::Error& transport, int64_t now) {
  Outcome out;
  if (response == nullptr) {
    out.cause = transport ? CauseOfError(transport) : OutcomeCause::kFailed;
    return out;
  }
  out.cause = CauseOfStatus(response->StatusCode);
  if (out.kind() == OutcomeKind::kAnswer) return out;
  const std::string value = response->HeaderValue("Retry-After");
  util::Duration wait;
  if (!value.empty() && ParseRetryAfter(value, now, &wait)) out.retry_after = wait;
  return out;
}

}  // namespace apiclient
