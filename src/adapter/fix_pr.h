// The Sagewise-scan way of working: collects the fix-PR issues of the
// scanned project version and writes them into the state.
#ifndef QSR_ADAPTER_FIX_PR_H_
#define QSR_ADAPTER_FIX_PR_H_

#include "adapter/state.h"

namespace adapter {

// Finds the scanned project version, collects its new vulnerabilities of the
// wanted severities as issues and replaces state.QuarmondSCA.Issues with
// them. Gives 0 on success, 1 on a failure (already logged at error level).
int fixPRResults(State& state);

}  // namespace adapter

#endif  // QSR_ADAPTER_FIX_PR_H_
