#include "util/strings.h"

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

}  // namespace
}  // namespace util
