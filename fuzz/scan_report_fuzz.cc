// The scan report that Marrick leaves in a Brisq run folder: one JSON array
// of BrisqScanResult, read whole as the review comment does.
#include <cstddef>
#include <cstdint>

#include "adapter/brisq_records.h"
#include "fuzz_check.h"
#include "json/decode.h"
#include "json/types.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  json::List<adapter::BrisqScanResult> report;
  (void)json::Decode(fuzz::AsText(data, size), &report);
  return 0;
}
