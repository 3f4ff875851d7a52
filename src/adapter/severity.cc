#include "adapter/severity.h"

#include <string_view>

#include "util/utf8.h"

namespace adapter {

namespace {

struct RankEntry {
  std::string_view name;
  int rank;
};

// A table of four: a direct comparison is cheaper than any search structure,
// and the sorts ask for ranks millions of times on a large listing.
constexpr RankEntry kRankTable[] = {{"CRITICAL", 4}, {"HIGH", 3}, {"MEDIUM", 2}, {"LOW", 1}};

}  // namespace

int severityRank(std::string_view severity) {
  for (const RankEntry& e : kRankTable) {
    if (severity == e.name) return e.rank;
  }
  return 0;
}

std::string maxSeverity(std::string_view a, std::string_view b) {
  std::string upper_a = util::ToUpperUnicode(a);
  std::string upper_b = util::ToUpperUnicode(b);
  return severityRank(upper_a) > severityRank(upper_b) ? upper_a : upper_b;
}

}  // namespace adapter
