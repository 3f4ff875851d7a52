// The Sagewise-scan way of working: collects the fix-PR issues of the
// scanned project version and writes them into the state.
#ifndef QSR_ADAPTER_FIX_PR_H_
#define QSR_ADAPTER_FIX_PR_H_

#include "adapter/env.h"
#include "adapter/run_config.h"
#include "adapter/state.h"

namespace adapter {

// Finds the scanned project version, collects its new vulnerabilities of the
// wanted severities as issues and replaces state.QuarmondSCA.Issues with
// them. Gives 0 on success, 1 on a failure (already logged at error level).
// The run folder listing, the run summary read, the client, the token
// exchange and the lookups go through `env`; the client is made with the
// options of `config`. The form over the state alone, fixPRResults(state),
// is in entry_points.h.
int fixPRResults(Env& env, const RunConfig& config, State& state);

}  // namespace adapter

#endif  // QSR_ADAPTER_FIX_PR_H_
