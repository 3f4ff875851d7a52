/*
 * Runs tables of raw and cleaned paths through CleanPath, and element lists through JoinPath; the
 * work is on text alone, so no file needs to exist.
 */
#include "util/path.h"

#include <gtest/gtest.h>

namespace util {
namespace {

// The row /a/b/../../.. runs out of elements at its third .. and, being rooted, drops it;
// a/../../b keeps the one it cannot use.
TEST(CleanPathTest, GivesShortestEquivalent) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"./.", "."},
      {"/", "/"},
      {"//", "/"},
      {"a/b", "a/b"},
      {"a//b/", "a/b"},
      {"./a/./b/.", "a/b"},
      {"a/b/../c", "a/c"},
      {"a/..", "."},
      {"../a", "../a"},
      {"../../a/../b", "../../b"},
      {"a/../../b", "../b"},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
      {"..a/b..", "..a/b.."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.want) << "in: \"" << c.in << "\"";
  }
}

TEST(JoinPathTest, SkipsEmptyElementsAndCleans) {
  EXPECT_EQ(JoinPath({"", "runs"}), "runs");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(JoinPath({}), "");
  EXPECT_EQ(JoinPath({"/results/", "runs"}), "/results/runs");
  EXPECT_EQ(JoinPath({"results", "", "runs", "9"}), "results/runs/9");
  EXPECT_EQ(JoinPath({"a", "../b"}), "b");
  // A leading slash in a later element does not restart the path: a//b is cleaned to a/b.
  EXPECT_EQ(JoinPath({"a", "/b"}), "a/b");
  EXPECT_EQ(JoinPath({"/", "x"}), "/x");
  EXPECT_EQ(JoinPath({".", "."}), ".");
}

}  // namespace
}  // namespace util
