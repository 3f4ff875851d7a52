// Finding the Marrick scanner's newest run folder and its scan report.
//
// Layout: <results>/runs/<run>/scan/<name>.json (the scan report) and
// <results>/runs/<run>/status/status.json (the run summary), where a run
// folder's name consists only of digits and "-" and the newest is the
// greatest name in byte order.
#ifndef QSR_ADAPTER_RUN_FOLDER_H_
#define QSR_ADAPTER_RUN_FOLDER_H_

#include <string>
#include <vector>

#include "adapter/env.h"
#include "adapter/state.h"
#include "util/error.h"

namespace adapter {

// The path of the newest run folder, <results>/runs/<run>. The runs folder
// is listed with env.ReadDir (the form over the state alone is in
// entry_points.h).
util::Error getQuarmondRunPath(Env& env, const State& state, std::string* run_path);

// The path of the scan report in the newest run's "scan" folder, or empty
// text (and no error) when it holds no ".json" entry. Both folders are
// listed as getQuarmondRunPath lists.
util::Error getScanReportFileImpl(Env& env, const State& state, std::string* report_path);

// The largest scan report read: a report lists the scan's policy-violating
// components, a few hundred kilobytes for a large application, so 64 MiB
// leaves room a hundred times over and bounds what a broken scanner run can
// make the adapter hold.
inline constexpr size_t kMaxScanReportBytes = size_t{64} << 20;
// The largest run summary read: four short texts, a few hundred bytes.
inline constexpr size_t kMaxRunSummaryBytes = size_t{1} << 20;

}  // namespace adapter

#endif  // QSR_ADAPTER_RUN_FOLDER_H_
