// The Brisq-scan way of working: builds the review comment of the
// policy-violating direct dependencies and appends it to the commenter's
// issues.
#ifndef QSR_ADAPTER_BRISQ_SCAN_H_
#define QSR_ADAPTER_BRISQ_SCAN_H_

#include "adapter/env.h"
#include "adapter/state.h"
#include "util/error.h"

namespace adapter {

// Reads the scan report, fetches the scan's results and appends one
// CommenterIssue holding the table to state.Commenter.Issues. On an error
// nothing has been added. The client, the report discovery, the report
// read and the token exchange go through `env`; without an Env, through
// SlotEnv().
util::Error createCommentsFromBrisqScan(Env& env, State& state);
util::Error createCommentsFromBrisqScan(State& state);

}  // namespace adapter

#endif  // QSR_ADAPTER_BRISQ_SCAN_H_
