// The run summary ("status.json") that Marrick leaves in a Sagewise run
// folder, read whole into the four text fields the fix-PR collection uses.
//
// The record is private to the fix-PR code; this copy has the same keys and
// kinds (four texts), which is all the reading depends on.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "json/decode.h"
#include "json/record.h"

namespace fuzzrec {

struct Status {
  std::string FormatVersion;
  std::string MarrickVersion;
  std::string ProjectName;
  std::string ProjectVersion;
};
JSON_RECORD(Status, JSON_FIELD(FormatVersion, "formatVersion"),
            JSON_FIELD(MarrickVersion, "marrickVersion"), JSON_FIELD(ProjectName, "projectName"),
            JSON_FIELD(ProjectVersion, "projectVersion"));

}  // namespace fuzzrec

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzrec::Status status;
  (void)json::Decode(fuzz::AsText(data, size), &status);
  return 0;
}
