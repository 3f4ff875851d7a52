// The Content-Type parser that chooses a response's decoder. A value that
// parses gives "type/subtype" in lower case, which parses again to itself
// and still does with a parameter appended.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "apiclient/codecs.h"
#include "apiclient/media_type.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string value(fuzz::AsText(data, size));
  std::string media;
  if (apiclient::ParseMediaType(value, &media)) return 0;

  fuzz::Check(std::count(media.begin(), media.end(), '/') == 1, "one slash", media);
  for (char c : media) {
    unsigned char b = static_cast<unsigned char>(c);
    fuzz::Check(b > 0x20 && b < 0x7f && c != ';' && !std::isupper(b),
                "lower-case token characters only", media);
  }
  fuzz::Check(media.front() != '/' && media.back() != '/', "type and subtype are not empty", media);

  std::string again;
  fuzz::Check(!apiclient::ParseMediaType(media, &again) && again == media, "parsing is stable",
              media);
  fuzz::Check(!apiclient::ParseMediaType(media + "; charset=utf-8", &again) && again == media,
              "a parameter changes nothing", media);
  (void)apiclient::responseDecoders().count(media);
  return 0;
}
