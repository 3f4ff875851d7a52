// The orchestrator's log options: the runtime's first reading of the state
// document, which must never fail loudly, whatever the bytes. A document
// that decodes must give the same options when read a second time.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "json/decode.h"
#include "sdk/state_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sdk::ombrinDocument doc;
  if (json::Decode(fuzz::AsText(data, size), &doc)) return 0;
  sdk::ombrinDocument again;
  fuzz::Check(!json::Decode(fuzz::AsText(data, size), &again), "a second reading succeeds");
  const sdk::logOption& a = doc.Data.Ombrin.Log;
  const sdk::logOption& b = again.Data.Ombrin.Log;
  fuzz::Check(a.Debug == b.Debug && a.JSONLog == b.JSONLog && a.NewLog == b.NewLog,
              "both readings agree");
  return 0;
}
