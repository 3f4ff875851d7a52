// The Brisq-scan way of working: builds the review comment of the
// policy-violating direct dependencies and appends it to the commenter's
// issues, and the request that fetches the scan's results for it.
#ifndef QSR_ADAPTER_BRISQ_SCAN_H_
#define QSR_ADAPTER_BRISQ_SCAN_H_

#include <cstdint>
#include <string>

#include "adapter/brisq_records.h"
#include "adapter/env.h"
#include "adapter/run_config.h"
#include "adapter/state.h"
#include "apiclient/client.h"
#include "util/error.h"

namespace adapter {

// Fetches the scan's results at `results_href`, an absolute address taken
// unchanged from the report ("Get brisq scan server results"), first with
// the limit 1000 alone. While the answers' items fall short of the first
// answer's totalCount, the same request with the offset of the items
// received so far fetches the next page; an empty page ends the reading
// early with a warning. A total count above kMaxBrisqScanResults fails, and
// so do more results received than that, on one page or several. The
// error carries the server's message in front when it sent one.
util::Error getBrisqScanServerResults(apiclient::APIClientImpl& client,
                                      const std::string& bearer_token,
                                      const std::string& results_href,
                                      BrisqScanServerResults* results);

// Reads the scan report, fetches the scan's results and appends one
// CommenterIssue holding the table to state.Commenter.Issues. On an error
// nothing has been added. The client, the report discovery, the report
// read and the token exchange go through `env`; the client is made with
// the options of `config`. The form over the state alone,
// createCommentsFromBrisqScan(state), is in entry_points.h.
util::Error createCommentsFromBrisqScan(Env& env, const RunConfig& config, State& state);

}  // namespace adapter

#endif  // QSR_ADAPTER_BRISQ_SCAN_H_
