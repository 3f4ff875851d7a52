// The run summary ("status.json") that Marrick leaves in a Sagewise run
// folder, read whole into the record the fix-PR collection uses.
#include <cstddef>
#include <cstdint>

#include "adapter/run_summary.h"
#include "fuzz_check.h"
#include "json/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  adapter::Status status;
  (void)json::Decode(fuzz::AsText(data, size), &status);
  return 0;
}
