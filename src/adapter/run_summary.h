// The run summary the Marrick scanner leaves in <run>/status/status.json:
// which project and version the scan was of.
#ifndef QSR_ADAPTER_RUN_SUMMARY_H_
#define QSR_ADAPTER_RUN_SUMMARY_H_

#include <string>

#include "json/record.h"

namespace adapter {

struct Status {
  std::string FormatVersion;
  std::string MarrickVersion;
  std::string ProjectName;
  std::string ProjectVersion;
};
JSON_RECORD(Status, JSON_FIELD(FormatVersion, "formatVersion"),
            JSON_FIELD(MarrickVersion, "marrickVersion"), JSON_FIELD(ProjectName, "projectName"),
            JSON_FIELD(ProjectVersion, "projectVersion"));

}  // namespace adapter

#endif  // QSR_ADAPTER_RUN_SUMMARY_H_
