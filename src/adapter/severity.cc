#include "adapter/severity.h"

#include <map>

#include "util/utf8.h"

namespace adapter {

namespace {

const std::map<std::string, int, std::less<>>& RankTable() {
  static const std::map<std::string, int, std::less<>> table = {
      {"CRITICAL", 4}, {"HIGH", 3}, {"MEDIUM", 2}, {"LOW", 1}};
  return table;
}

}  // namespace

void InitSeverityRank() { RankTable(); }

int severityRank(std::string_view severity) {
  const auto& table = RankTable();
  auto it = table.find(severity);
  return it == table.end() ? 0 : it->second;
}

std::string maxSeverity(std::string_view a, std::string_view b) {
  std::string upper_a = util::ToUpperUnicode(a);
  std::string upper_b = util::ToUpperUnicode(b);
  return severityRank(upper_a) > severityRank(upper_b) ? upper_a : upper_b;
}

}  // namespace adapter
