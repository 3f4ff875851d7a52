// The state document as the runtime reads it: the bytes are decoded into
// the envelope around the adapter's state record. Whatever decodes must
// encode (the runtime saves what it loaded), and the saved form is a fixed
// point: reading it back and saving again gives the same bytes. The queue
// operations then run on what was read, and removing an entry must leave
// no entry that equals it without regard to case.
#include <cstddef>
#include <cstdint>
#include <string>

#include "adapter/state.h"
#include "fuzz_check.h"
#include "json/decode.h"
#include "json/encode.h"
#include "sdk/state_file.h"
#include "util/utf8.h"

using Envelope = sdk::stateFile<adapter::State>;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Envelope doc;
  if (json::Decode(fuzz::AsText(data, size), &doc)) return 0;

  std::string first;
  util::Error err = json::EncodeIndented(doc, &first);
  fuzz::Check(!err, "a decoded document encodes", err.message());

  Envelope again;
  err = json::Decode(first, &again);
  fuzz::Check(!err, "an encoded document decodes", err.message() + "\n" + first);
  std::string second;
  err = json::EncodeIndented(again, &second);
  fuzz::Check(!err, "a re-read document encodes", err.message());
  fuzz::Check(first == second, "the saved form is a fixed point", first + "\n----\n" + second);

  if (doc.Adapters && !doc.Adapters->empty()) {
    json::Raw gone = doc.Adapters->front();
    doc.DeQueAdapters({gone});
    std::string folded = util::ToLowerUnicode(gone.text);
    for (const json::Raw& e : *doc.Adapters) {
      fuzz::Check(util::ToLowerUnicode(e.text) != folded, "DeQueAdapters removes every match");
    }
  }
  if (doc.Stages && !doc.Stages->empty()) {
    std::string gone = doc.Stages->back();
    size_t before = doc.Stages->size();
    doc.QueueUpStages({gone, "x"});
    fuzz::Check(doc.Stages->size() == before + 2, "QueueUpStages appends");
    doc.DeQueStages({gone});
    std::string folded = util::ToLowerUnicode(gone);
    for (const std::string& s : *doc.Stages) {
      fuzz::Check(util::ToLowerUnicode(s) != folded, "DeQueStages removes every match");
    }
  }
  std::string after;
  err = json::EncodeIndented(doc, &after);
  fuzz::Check(!err, "a document encodes after queue changes", err.message());
  return 0;
}
