/*
 * Checks the formatter through its public calls: tables of finished strings for the verbs, then
 * the errors that Errorf and Wrapf build. Where the rows hold Sprintf calls, the whole table is
 * formatted before its first comparison runs. The checks are EXPECT macros, so one wrong row does
 * not hide the rows after it.
 */
#include "util/format.h"

#include <chrono>

#include <gtest/gtest.h>

namespace util {
namespace {

using namespace std::chrono_literals;

TEST(Sprintf, FillsEachVerb) {
  Error err = Error::New("boom");
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%s and %s", "a", std::string("b")), "a and b"},
      {Sprintf("%d/%d", -7, 42u), "-7/42"},
      {Sprintf("%v %v %v", "t", 3, true), "t 3 true"},
      {Sprintf("%s", err), "boom"},
      {Sprintf("%v", err), "boom"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%v", 1.5), "1.5"},
      {Sprintf("no verbs", 1), "no verbs"},  // surplus arguments are dropped
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, QuoteEscapes) {
  struct Case {
    // The input is a std::string because one row holds a NUL: its explicit length of 5 keeps the x
    // that a plain C string would lose.
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // printable Unicode kept
      {"\xc2\x85", R"("\u0085")"},                                   // C1 control
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"bad\xff", R"("bad\xff")"},  // byte that is not UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
    EXPECT_EQ(Sprintf("%q", c.in), c.want);
  }
  // An Error is accepted by %q too, and its message is what gets quoted.
  EXPECT_EQ(Sprintf("%q", Error::New("x\"y")), R"("x\"y")");
}

TEST(Sprintf, DurationsInDefaultForm) {
  struct Case {
    // The chrono literals convert to nanoseconds without loss, so 1500us is stored as 1500000 and
    // is expected to print as 1.5ms.
    Duration d;
    const char* want;
  } cases[] = {
      {1500ms, "1.5s"}, {250ms, "250ms"},    {90s, "1m30s"},           {0s, "0s"},
      {2h, "2h0m0s"},   {1h + 1s, "1h0m1s"}, {1500us, "1.5ms"},        {2us, "2\xc2\xb5s"},
      {999ns, "999ns"}, {-1500ms, "-1.5s"},  {61s + 250ms, "1m1.25s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sprintf("%v", c.d), c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
  EXPECT_EQ(Sprintf("%v", std::chrono::seconds(5)), "5s");  // any duration type
}

// Ties are judged on the stored binary value. 7.25 and -2.25 are exact, so their tenths, 72.5 and
// -22.5, go to the even 72 and -22.
TEST(Sprintf, OneDecimalRoundsTheBinaryValue) {
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {Sprintf("%.1f", 9.8), "9.8"},
      {Sprintf("%.1f", 10.0), "10.0"},
      {Sprintf("%.1f", 7.25f), "7.2"},  // exact tie: to even
      {Sprintf("%.1f", 7.35), "7.3"},   // 7.35 is stored just below the tie
      {Sprintf("%.1f", 0.05), "0.1"},   // 0.05 is stored just above the tie
      {Sprintf("%.1f", 0.0), "0.0"},
      {Sprintf("%.1f", -2.25), "-2.2"},
      {Sprintf("CVSS %.1f", 9.0f), "CVSS 9.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A verb that does not fit its argument prints the verb, the argument's type and its value; the
// precision is dropped, so %.1f is reported as f.
TEST(Sprintf, MismatchesAreMarkedNotFatal) {
  Error err = Error::New("e");
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%d", true), "%!d(bool=true)"},
      {Sprintf("%q", 5), "%!q(int=5)"},
      {Sprintf("%.1f", 3), "%!f(int=3)"},
      {Sprintf("%w", "text"), "%!w(string=text)"},
      {Sprintf("%x", 1), "%!x(int=1)"},
      {Sprintf("a %s b %d"), "a %!s(MISSING) b %!d(MISSING)"},
      {Sprintf("%s %d", "only"), "only %!d(MISSING)"},
      {Sprintf("end %"), "end %!(NOVERB)"},
      {Sprintf("%w", err), "e"},  // outside Errorf %w just prints the text
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, VeryLongPrecisionIsCappedNotOverflowed) {
  // The precision has twenty digits, more than 64 bits can hold, and the %v behind it shows that
  // the next verb and argument are still found.
  std::string got = Sprintf("%.99999999999999999999f|%v", 0.5, "next");
  EXPECT_EQ(got.substr(0, 6), "0.5000");
  EXPECT_TRUE(got.ends_with("|next")) << got;
}

TEST(Errorf, WrappedCauseStaysReachable) {
  Error root = Error::New("connection refused");
  Error err = Errorf("Unable to get project id %w", root);
  EXPECT_EQ(err.message(), "Unable to get project id connection refused");
  EXPECT_TRUE(err.Is(root));
  EXPECT_EQ(err.cause(), root);

  // Only the first %w becomes the cause; %v keeps none.
  Error other = Error::New("other");
  // FormatArgs hands out the Error of the first %w, so root becomes the cause while other leaves
  // just its text.
  Error two = Errorf("%w / %w", root, other);
  EXPECT_EQ(two.message(), "connection refused / other");
  EXPECT_TRUE(two.Is(root));
  EXPECT_FALSE(two.Is(other));
  // With no %w the cause stays empty and Errorf takes its Error::New branch.
  Error flat = Errorf("failed: %v", root);
  EXPECT_EQ(flat.message(), "failed: connection refused");
  EXPECT_FALSE(flat.Is(root));
  EXPECT_FALSE(flat.cause());
}

TEST(Wrapf, PrefixesTheFilledFormat) {
  Error root = Error::New("no such file");
  Error err = Wrapf(root, "reading %q", "a b.json");
  EXPECT_EQ(err.message(), "reading \"a b.json\": no such file");
  EXPECT_TRUE(err.Is(root));
  // An empty Error as the cause gives an empty result, so a caller can wrap without testing for
  // success first.
  EXPECT_FALSE(Wrapf(Error(), "reading %s", "x"));  // wrapping success stays success
}

}  // namespace
}  // namespace util
