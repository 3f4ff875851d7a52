/*
 * Checks the viewer's text output in three steps: the markup cleaner alone, the boxed table alone,
 * and a state document that passes through both. Tables are judged by the width of their lines and
 * the words found in them, not by a full picture of the box.
 */
#include "render.h"

#include <sstream>

#include <gtest/gtest.h>

#include "view.h"

namespace demoview {
namespace {

TEST(CleanMarkup, MakesTheCommentFragmentsReadable) {
  // A link needs its parenthesis right after the bracket, so the blank in "[not a link] (x)" keeps
  // that text as it is. A comment that is never closed takes the rest of the text with it.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"<!-- managed, do not modify!--> \n### &#10060; Found!\r\n", " \n### ✗ Found!\n"},
      {"&#10060; &nbsp; [CVE-1](https://h/api/v/CVE-1) HIGH CVSS 7.5<br/>[CVE-2](https://h/x) LOW "
       "CVSS 1.0",
       "✗ CVE-1 HIGH CVSS 7.5\nCVE-2 LOW CVSS 1.0"},
      {"[MIT License](https://h/l)", "MIT License"},
      {"[not a link] (x) and [unclosed", "[not a link] (x) and [unclosed"},
      {"before <!-- never closed", "before "},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanMarkup(c.in), c.want) << c.in;
}

// Every line of the table has the same width, within the limit when the
// words allow it, and no text is lost.
TEST(RenderTable, WrapsCellsToFitTheWidth) {
  // The frame of two columns takes 7 of the 24. The longest words need 5 ("log4j") and 6
  // ("second"), so wrapping at blanks is enough.
  std::string table =
      RenderTable({"Name", "Notes"},
                  {{"log4j", "first line\nsecond line that is rather long"}, {"✗ x", ""}}, 24);
  std::istringstream lines(table);
  std::string line, all;
  while (std::getline(lines, line)) {
    EXPECT_EQ(DisplayWidth(line), 24u) << table;
    // A word cut in two would have borders between its halves here, so finding it below also shows
    // that it stayed whole.
    all += line;
  }
  for (const char* word : {"log4j", "first", "second", "rather", "long", "✗ x", "Notes"})
    EXPECT_NE(all.find(word), std::string::npos) << word << "\n" << table;

  // A long word stays whole while there is room for it.
  std::string long_word = RenderTable({"H"}, {{std::string(30, 'a')}}, 80);
  EXPECT_NE(long_word.find("│ " + std::string(30, 'a') + " │\n"), std::string::npos) << long_word;

  // When whole words do not fit, words are cut to keep within the width.
  std::string narrow =
      RenderTable({"Dependency", "Upgrade"}, {{"jackson-databind", "2.9.10.8 (3 known)"}}, 20);
  // Whole words would need 16 + 8 + 7 = 31 columns. Cutting leaves 13 for both cells, enough for
  // the minimum of 6 each.
  std::istringstream narrow_lines(narrow);
  while (std::getline(narrow_lines, line)) EXPECT_EQ(DisplayWidth(line), 20u) << narrow;
}

TEST(ViewState, ShowsOwnCommentAndFixPRIssuesWithTheirHighestSeverity) {
  adapter::State state;
  adapter::CommenterIssue other;
  other.From = "Licence Audit";
  other.CommentType = "string";
  other.Comment = "not shown";
  adapter::CommenterIssue own;
  own.UID = "QuarmondSCAResults";
  own.From = "Quarmond SCA";
  own.CommentTable = std::make_shared<adapter::CommentTable>();
  own.CommentTable->Description =
      "<!-- marker--> \n### &#10060; Found dependencies violating policy!\r\n";
  own.CommentTable->Heads = std::vector<std::string>{"Dependency"};
  own.CommentTable->Records = std::vector<adapter::Record>{{std::vector<std::string>{"Lodash"}}};
  state.Commenter.Issues = std::vector<adapter::CommenterIssue>{other, own};
  auto issue = std::make_shared<adapter::QuarmondIssue>();
  issue->Component = "jackson-databind";
  issue->Vulnerabilities = std::vector<adapter::QuarmondVuln>{
      {"a", "", "high"}, {"b", "", "Critical"}, {"c", "", "LOW"}};
  state.QuarmondSCA.Issues = std::vector<std::shared_ptr<adapter::QuarmondIssue>>{issue};

  std::string view = ViewState(state, 100);
  EXPECT_EQ(view.find("not shown"), std::string::npos) << view;
  EXPECT_NE(view.find("  ✗ Found dependencies violating policy!\n"), std::string::npos) << view;
  EXPECT_EQ(view.find("marker"), std::string::npos) << view;
  EXPECT_NE(view.find("│ Lodash"), std::string::npos) << view;
  // The highest severity wins whatever its position or letter case and is shown in capitals. The
  // unset version becomes a dash, padded to the 7 columns of its heading.
  EXPECT_NE(view.find("│ jackson-databind │ -       │ CRITICAL │ 3 "), std::string::npos) << view;

  EXPECT_EQ(ViewState(adapter::State{}, 100), "Nothing from Quarmond SCA in this document.\n");
}

}  // namespace
}  // namespace demoview
