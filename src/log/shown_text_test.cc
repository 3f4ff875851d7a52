/*
 * Runs ShownText over a table of input and expected text, covering each escaped range, its edges
 * and the neighbours that must stay as they are. Inputs are spelled as raw UTF-8 bytes, and a
 * doubled backslash in the expected text stands for a visible escape.
 */
#include "log/shown_text.h"

#include <string>

#include <gtest/gtest.h>

namespace logging {
namespace {

// In the cut character, e2 80 followed by "!" does not decode, so e2 is kept as a stray byte above
// 0x9f. Decoding then resumes one byte later, where 80 stands alone and becomes a visible \x80.
TEST(ShownText, EscapesWhatCouldBreakOrReorderTheLine) {
  const struct {
    const char* name;
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain text, tab and other scripts kept", "a\tb \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "a\tb \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"C0 controls and DEL", "a\x1b[2J\r\n::error::x\x7f\x01",
       "a\\x1b[2J\\r\\n::error::x\\x7f\\x01"},
      {"final line feed kept", "done\n", "done\n"},
      {"final line feed kept after an escape", "a\xc2\x85\n", "a\\u0085\n"},
      {"NEL before a forged command", "x\xc2\x85::warning::forged", "x\\u0085::warning::forged"},
      {"first and last C1 control", "\xc2\x80|\xc2\x9f", "\\u0080|\\u009f"},
      {"C1 CSI as a character", "\xc2\x9b[31m", "\\u009b[31m"},
      {"no-break space is not a control", "a\xc2\xa0z", "a\xc2\xa0z"},
      {"stray bytes 0x80 to 0x9f", "a\x85z\x9b[31m\x80", "a\\x85z\\x9b[31m\\x80"},
      {"other stray bytes kept", "a\xa0z\xff", "a\xa0z\xff"},
      {"a cut character: lead kept, continuation escaped", "\xe2\x80!", "\xe2\\x80!"},
      {"line and paragraph separators", "a\xe2\x80\xa8z\xe2\x80\xa9", "a\\u2028z\\u2029"},
      {"bidi embeddings and overrides", "\xe2\x80\xaa\xe2\x80\xae", "\\u202a\\u202e"},
      {"bidi isolates", "\xe2\x81\xa6x\xe2\x81\xa9", "\\u2066x\\u2069"},
      {"neighbours of the ranges kept", "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShownText(c.text), c.shown) << c.name;
  }
}

}  // namespace
}  // namespace logging
