#include "util/utf8.h"

#include <gtest/gtest.h>

namespace util {
namespace {

TEST(Utf8, DecodeRuneRejectsMalformedSequences) {
  struct Case {
    std::string in;
    size_t len;
    uint32_t rune;
  } cases[] = {
      {"a", 1, 'a'},
      {"\xc3\xa9", 2, 0xe9},
      {"\xe2\x82\xac", 3, 0x20ac},
      {"\xf0\x9f\x98\x80", 4, 0x1f600},
      {"\xf4\x8f\xbf\xbf", 4, 0x10ffff},
      {"", 0, 0},
      {"\x80", 0, 0},              // lone continuation byte
      {"\xc0\xaf", 0, 0},          // overlong '/'
      {"\xe0\x80\xaf", 0, 0},      // overlong, three bytes
      {"\xed\xa0\x80", 0, 0},      // surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xe2\x82", 0, 0},          // cut short
      {"\xe2\x28\xa1", 0, 0},      // bad continuation
  };
  for (const auto& c : cases) {
    uint32_t r = 0;
    EXPECT_EQ(DecodeRune(c.in, &r), c.len) << testing::PrintToString(c.in);
    if (c.len) {
      EXPECT_EQ(r, c.rune);
    }
  }
}

TEST(Utf8, RepairReplacesEachBadByte) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain caf\xc3\xa9", "plain caf\xc3\xa9"},
      {"a\xffz", "a\xef\xbf\xbdz"},
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},  // a cut sequence: one per byte
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xc3\xa9\x80\xc3\xa9", "\xc3\xa9\xef\xbf\xbd\xc3\xa9"},
  };
  for (const auto& c : cases) {
    std::string got = RepairUtf8(c.in);
    EXPECT_EQ(got, c.want) << testing::PrintToString(c.in);
    EXPECT_TRUE(IsValidUtf8(got));
  }
  EXPECT_FALSE(IsValidUtf8("a\xff"));
}

TEST(Utf8, UpperAndLowerCase) {
  struct Case {
    std::string lower, upper;
  } cases[] = {
      {"critical", "CRITICAL"},
      {"warning 42 [x]", "WARNING 42 [X]"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89"},  // été
      {"\xc5\x82\xc3\xb3"
       "d\xc5\xba",
       "\xc5\x81\xc3\x93"
       "D\xc5\xb9"},                                             // łódź
      {"\xce\xb1\xce\xb2\xce\xb3", "\xce\x91\xce\x92\xce\x93"},  // αβγ
      {"\xd0\xb6\xd1\x91", "\xd0\x96\xd0\x81"},                  // жё
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToUpperUnicode(c.lower), c.upper) << c.lower;
    EXPECT_EQ(ToLowerUnicode(c.upper), c.lower) << c.upper;
  }
  // Mappings that are not a simple round trip.
  EXPECT_EQ(ToUpperUnicode("\xc3\xbf"), "\xc5\xb8");  // ÿ -> Ÿ
  EXPECT_EQ(ToUpperUnicode("\xcf\x82"), "\xce\xa3");  // final sigma -> Σ
  EXPECT_EQ(ToUpperUnicode("\xc4\xb1"), "I");         // dotless i
  EXPECT_EQ(ToLowerUnicode("\xc4\xb0"), "i");         // dotted capital I
  EXPECT_EQ(ToUpperUnicode("\xc3\x9f"), "\xc3\x9f");  // ß has no single upper form
  EXPECT_EQ(ToUpperUnicode("\xc3\xb7"), "\xc3\xb7");  // ÷ is not a letter
  EXPECT_EQ(ToUpperUnicode("\xc2\xb5"), "\xce\x9c");  // micro sign -> Greek capital mu
  EXPECT_EQ(ToUpperUnicode("x\xffy"), "X\xffY");      // bad bytes kept
}

TEST(TrimUnicodeSpaceTest, TrimsWhiteSpaceRunesOnly) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\xc2\xa0high\xe3\x80\x80", "high"},                        // U+00A0, U+3000
      {"\xe2\x80\x8a a b \xe2\x80\xa9", "a b"},                    // U+200A, U+2029
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // U+200B is no space
      {" \xff ", "\xff"},                                          // a bad byte stops the trimming
      {"\xc2", "\xc2"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimUnicodeSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace util
