// The server's answers, read as the REST client reads a JSON body: the first
// JSON value of the body, whatever follows it, into a fresh record. Every
// input goes into each of the nine answer records, so one corpus of answer
// bodies serves them all.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "adapter/brisq_records.h"
#include "adapter/comment_table.h"
#include "adapter/server_access.h"
#include "adapter/upgrade_guidance.h"
#include "adapter/vulnerable_bom.h"
#include "fuzz_check.h"
#include "json/decode.h"

namespace {

template <class R>
void DecodeAnswer(std::string_view body) {
  R record;
  (void)json::DecodeFirst(body, &record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body = fuzz::AsText(data, size);
  DecodeAnswer<adapter::quarmondAuthResponse>(body);
  DecodeAnswer<adapter::quarmondFailureResponse>(body);
  DecodeAnswer<adapter::getProjectResponse>(body);
  DecodeAnswer<adapter::getVersionResponse>(body);
  DecodeAnswer<adapter::BrisqScanServerResults>(body);
  DecodeAnswer<adapter::QuarmondComponentQueryResult>(body);
  DecodeAnswer<adapter::QuarmondComponentVersionDetail>(body);
  DecodeAnswer<adapter::vulnerableBOMResponse>(body);
  DecodeAnswer<adapter::quarmondUpgradeGuidance>(body);
  return 0;
}
