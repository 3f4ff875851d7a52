// Text rendering for the demo viewer: the markup of the review comment made
// readable in a terminal, and boxed tables whose cells wrap to fit a width.
#ifndef QSR_TOOLS_DEMO_VIEW_RENDER_H_
#define QSR_TOOLS_DEMO_VIEW_RENDER_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace demoview {

// The comment's markup, lightly cleaned: HTML comments dropped, "<br/>" as a
// line break, the cross-mark entity as "✗", "&nbsp;" as a blank, markdown
// links as their text, carriage returns dropped.
std::string CleanMarkup(std::string_view text);

// The number of terminal columns `text` takes (one per code point).
size_t DisplayWidth(std::string_view text);

// A boxed table of `heads` and `rows` (each row as many cells as there are
// heads; line breaks inside a cell start new lines). Columns are narrowed,
// widest first, and their cells wrapped at blanks until the table fits in
// `width` columns: down to the longest word of each column (words over 20
// columns are cut there), then, if need be, down to 6 columns with words
// cut. A table that cannot fit even so is wider than `width`.
std::string RenderTable(const std::vector<std::string>& heads,
                        const std::vector<std::vector<std::string>>& rows, size_t width);

}  // namespace demoview

#endif  // QSR_TOOLS_DEMO_VIEW_RENDER_H_
