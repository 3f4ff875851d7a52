/*
 * Pins down two helpers for severity names: severityRank, which gives a name's rank, and
 * maxSeverity, which picks the higher of two names.
 */
#include "adapter/severity.h"

#include <gtest/gtest.h>

namespace adapter {
namespace {

// Names are matched case-sensitively and untrimmed, so "critical" and "HIGH " rank 0 just like an
// unknown name.
TEST(Severity, RankMatchesExactly) {
  const struct {
    const char* severity;
    int rank;
  } cases[] = {{"CRITICAL", 4}, {"HIGH", 3}, {"MEDIUM", 2}, {"LOW", 1},
               {"critical", 0}, {"", 0},     {"URGENT", 0}, {"HIGH ", 0}};
  for (const auto& c : cases) EXPECT_EQ(severityRank(c.severity), c.rank) << c.severity;
}

// With "URGENT" and "" neither name is ranked, so the tie goes to the second even though it is
// empty.
TEST(Severity, MaxUpperCasesAndPrefersTheSecondOnTies) {
  const struct {
    const char* a;
    const char* b;
    const char* want;
  } cases[] = {
      {"high", "Critical", "CRITICAL"}, {"critical", "low", "CRITICAL"},
      {"HIGH", "high", "HIGH"},         {"URGENT", "", ""},
      {"", "urgent", "URGENT"},         {"", "medium", "MEDIUM"},
  };
  for (const auto& c : cases) EXPECT_EQ(maxSeverity(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace adapter
