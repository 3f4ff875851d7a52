// Each part becomes a heading and a table (render.h). A fix-PR issue's
// severity is the highest among its vulnerabilities, ranked the way the
// adapter ranks them.
#include "view.h"

#include <vector>

#include "adapter/severity.h"
#include "render.h"

namespace demoview {
namespace {

// Keeps an empty value visible in a heading or a table cell.
std::string OrDash(const std::string& s) { return s.empty() ? "-" : s; }

// The caller must have checked that CommentTable is set, since it is dereferenced here without a
// test.
std::string ViewComment(const adapter::CommenterIssue& issue, size_t width) {
  std::string s =
      "Review comment \"" + issue.UID + "\" from " + issue.From + ", for the commenter step\n";
  // The description is a hidden marker and a markdown headline.
  std::string description = CleanMarkup(issue.CommentTable->Description);
  size_t start = 0;
  // Equality is allowed because a text ending in a line break leaves start at its size: "a\n"
  // gives start 2, where substr still returns an empty string and the missing line break then ends
  // the loop.
  while (start <= description.size()) {
    size_t end = description.find('\n', start);
    std::string line =
        description.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Skips the headline's leading marks, so "### Found" is taken from index 4. A line of only
    // marks and blanks is dropped, such as the one left behind by the hidden marker.
    size_t text = line.find_first_not_of("# ");
    if (text != std::string::npos) s += "  " + line.substr(text) + "\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  const auto& records = json::Elems(issue.CommentTable->Records);
  if (records.empty()) return s + "  (no dependency violates a policy)\n";
  std::vector<std::string> heads;
  for (const std::string& h : json::Elems(issue.CommentTable->Heads))
    heads.push_back(CleanMarkup(h));
  std::vector<std::vector<std::string>> rows;
  for (const adapter::Record& r : records) {
    std::vector<std::string> row;
    // Cells are cleaned before the layout, so that widths are measured on the visible text and a
    // "<br/>" becomes a line break inside the cell.
    for (const std::string& c : json::Elems(r.Columns)) row.push_back(CleanMarkup(c));
    rows.push_back(std::move(row));
  }
  return s + RenderTable(heads, rows, width);
}

std::string ViewFixPR(const adapter::quarmondSCA& sca, size_t width) {
  const auto& issues = json::Elems(sca.Issues);
  std::string s = "Fix-PR issues of project " + OrDash(sca.Project.ID) + ", version " +
                  OrDash(sca.Project.Version.ID) + ": " + std::to_string(issues.size()) + "\n";
  // An empty list still gives the heading with its count of 0, but no table.
  if (issues.empty()) return s;
  std::vector<std::vector<std::string>> rows;
  for (const auto& issue : issues) {
    if (!issue) continue;
    // Starts empty and keeps the higher of each pair: "high", "Critical", "LOW" ends as CRITICAL.
    // Without vulnerabilities it stays empty and shows as a dash.
    std::string severity;
    for (const adapter::QuarmondVuln& v : json::Elems(issue->Vulnerabilities))
      severity = adapter::maxSeverity(severity, v.Severity);
    rows.push_back({issue->Component, OrDash(issue->Version), OrDash(severity),
                    std::to_string(json::Elems(issue->Vulnerabilities).size()),
                    OrDash(issue->ShortTerm), OrDash(issue->LongTerm)});
  }
  return s + RenderTable(
                 {"Component", "Version", "Severity", "Vulnerabilities", "Short term", "Long term"},
                 rows, width);
}

}  // namespace

std::string ViewState(const adapter::State& state, size_t width) {
  std::string s;
  for (const adapter::CommenterIssue& issue : json::Elems(state.Commenter.Issues)) {
    if (issue.From != "Quarmond SCA" || !issue.CommentTable) continue;
    s += ViewComment(issue, width);
  }
  // The extra line break sets the two parts apart, and is added only when a comment came first.
  if (state.QuarmondSCA.Issues) s += (s.empty() ? "" : "\n") + ViewFixPR(state.QuarmondSCA, width);
  return s.empty() ? "Nothing from Quarmond SCA in this document.\n" : s;
}

}  // namespace demoview
