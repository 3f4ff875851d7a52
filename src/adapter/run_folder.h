// Finding the Marrick scanner's newest run folder and its scan report.
//
// Layout: <results>/runs/<run>/scan/<name>.json (the scan report) and
// <results>/runs/<run>/status/status.json (the run summary), where a run
// folder's name consists only of digits and "-" and the newest is the
// greatest name in byte order.
#ifndef QSR_ADAPTER_RUN_FOLDER_H_
#define QSR_ADAPTER_RUN_FOLDER_H_

#include <string>

#include "adapter/state.h"
#include "util/error.h"

namespace adapter {

// The path of the newest run folder, <results>/runs/<run>.
util::Error getQuarmondRunPath(const State& state, std::string* run_path);

// The path of the scan report in the newest run's "scan" folder, or empty
// text (and no error) when it holds no ".json" entry.
util::Error getScanReportFileImpl(const State& state, std::string* report_path);

}  // namespace adapter

#endif  // QSR_ADAPTER_RUN_FOLDER_H_
