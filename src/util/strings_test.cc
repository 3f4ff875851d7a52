#include "util/strings.h"

#include <string>

#include <gtest/gtest.h>

namespace util {
namespace {

TEST(JoinTest, PutsTheSeparatorBetweenParts) {
  EXPECT_EQ(Join({}, ", "), "");
  EXPECT_EQ(Join({"a"}, ", "), "a");
  EXPECT_EQ(Join({"a", "", "b"}, "<br/>"), "a<br/><br/>b");
}

TEST(TrimTest, RemovesOnlyBytesOfTheSet) {
  const struct {
    const char* in;
    const char* left;
    const char* right;
    const char* both;
  } cases[] = {
      {"", "", "", ""},
      {" \t ", "", "", ""},
      {"a", "a", "a", "a"},
      {" \ta b\t ", "a b\t ", " \ta b", "a b"},
      {"\na\r", "\na\r", "\na\r", "\na\r"},  // not in the set
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimLeft(c.in, " \t"), c.left) << c.in;
    EXPECT_EQ(TrimRight(c.in, " \t"), c.right) << c.in;
    EXPECT_EQ(Trim(c.in, " \t"), c.both) << c.in;
  }
}

// Callers step through a text by the views they get back, so an all-blank
// text must still give a view at the right place inside it.
TEST(TrimTest, EmptyResultStaysInsideTheText) {
  std::string_view s = "ab  ";
  std::string_view tail = s.substr(2);
  EXPECT_EQ(TrimLeft(tail, " ").data(), s.data() + s.size());
  EXPECT_EQ(TrimRight(tail, " ").data(), tail.data());
}

// The two readings differ only in '+' and in a '%' without two hexadecimal
// digits after it; each row gives both. An empty `form` with `form_ok` false
// means the form reading fails.
TEST(PercentDecodeTest, PathKeepsWhatFormRejects) {
  using std::string_literals::operator""s;
  const struct {
    std::string in;
    std::string path;
    bool form_ok;
    std::string form;
  } cases[] = {
      {"", "", true, ""},
      {"a%2Fb%2fc", "a/b/c", true, "a/b/c"},  // either case of digit
      {"%41", "A", true, "A"},                // an escape that ends the text
      {"a+b", "a+b", true, "a b"},
      {"%2B", "+", true, "+"},  // an escaped plus is a plus in both
      {"%00x", "\0x"s, true, "\0x"s},
      {"100%", "100%", false, ""},
      {"%4", "%4", false, ""},
      {"%zz1", "%zz1", false, ""},
      {"%4g", "%4g", false, ""},
      {"%%41+", "%A+", false, ""},  // the bad '%' kept, the escape after it decoded
  };
  for (const auto& c : cases) {
    std::string out = "stale";
    EXPECT_TRUE(PercentDecode(c.in, PercentForm::kPath, &out)) << c.in;
    EXPECT_EQ(out, c.path) << c.in;
    out = "stale";
    EXPECT_EQ(PercentDecode(c.in, PercentForm::kForm, &out), c.form_ok) << c.in;
    if (c.form_ok) {
      EXPECT_EQ(out, c.form) << c.in;
    }
  }
}

}  // namespace
}  // namespace util
