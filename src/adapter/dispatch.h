// The adapter's callback: decides from three flags of the state which way of
// working this run takes. "full" set means a Sagewise scan ran, and
// "enabled" of "fixpr" asks for the fix-PR issues; "full" not set means a
// Brisq scan, and "prComment" asks for the review comment. A flag that asks
// for the other scan's way of working is reported and ignored. The
// runtime's callback over the program's Env (`results`) is in
// entry_points.h.
#ifndef QSR_ADAPTER_DISPATCH_H_
#define QSR_ADAPTER_DISPATCH_H_

#include <functional>

#include "adapter/env.h"
#include "adapter/run_config.h"
#include "adapter/state.h"
#include "util/error.h"

namespace adapter {

// The two ways of working the dispatch may call.
struct WaysOfWorking {
  std::function<util::Error(State&)> brisqScan;  // the review comment
  std::function<int(State&)> fixPR;              // the fix-PR issues: 0 or 1
};

// createCommentsFromBrisqScan and fixPRResults over `env` with `config`,
// both of which must outlive the result.
WaysOfWorking DefaultWaysOfWorking(Env& env, const RunConfig& config = DefaultRunConfig());

// Runs the way of working the flags ask for and gives the run status, 0 or
// 1 (a fix-PR status is passed on). After the review comment was attempted,
// the "quarmond" entry of the commenter's Test records whether it succeeded.
int Dispatch(State& state, const WaysOfWorking& ways);

}  // namespace adapter

#endif  // QSR_ADAPTER_DISPATCH_H_
