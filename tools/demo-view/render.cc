// Widths count code points, which is right for the text shown here (Latin
// text, digits and the cross mark); no wide characters are produced. A
// column is narrowed one step at a time, always the widest one, so the room
// is shared out evenly among the columns that have long texts.
#include "render.h"

#include <algorithm>

namespace demoview {
namespace {

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The byte length of the first `n` code points of `s`.
size_t PrefixBytes(std::string_view s, size_t n) {
  size_t i = 0;
  while (i < s.size() && n > 0) {
    ++i;
    while (i < s.size() && IsContinuation(s[i])) ++i;
    --n;
  }
  return i;
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  while (true) {
    size_t at = s.find(sep);
    parts.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

void ReplaceAll(std::string* s, std::string_view from, std::string_view to) {
  for (size_t at = s->find(from); at != std::string::npos; at = s->find(from, at + to.size()))
    s->replace(at, from.size(), to);
}

// "[text](address)" becomes "text"; anything else stays.
std::string DropLinkTargets(const std::string& s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t close = s[i] == '[' ? s.find(']', i) : std::string::npos;
    size_t end = close != std::string::npos && close + 1 < s.size() && s[close + 1] == '('
                     ? s.find(')', close)
                     : std::string::npos;
    if (end == std::string::npos) {
      out.push_back(s[i++]);
      continue;
    }
    out.append(s, i + 1, close - i - 1);
    i = end + 1;
  }
  return out;
}

// One line of a cell wrapped at blanks into lines of at most `width`.
void Wrap(const std::string& line, size_t width, std::vector<std::string>* out) {
  std::string current;
  for (std::string word : Split(line, ' ')) {
    while (DisplayWidth(word) > width) {
      if (!current.empty()) out->push_back(std::move(current));
      current.clear();
      size_t cut = PrefixBytes(word, width);
      out->push_back(word.substr(0, cut));
      word.erase(0, cut);
    }
    if (current.empty()) {
      current = word;
    } else if (DisplayWidth(current) + 1 + DisplayWidth(word) <= width) {
      current += " " + word;
    } else {
      out->push_back(std::move(current));
      current = word;
    }
  }
  out->push_back(std::move(current));
}

std::string Rule(const std::vector<size_t>& widths, const char* left, const char* mid,
                 const char* right) {
  std::string s = left;
  for (size_t i = 0; i < widths.size(); ++i) {
    if (i > 0) s += mid;
    for (size_t k = 0; k < widths[i] + 2; ++k) s += "─";
  }
  return s + right + "\n";
}

std::string Row(const std::vector<std::string>& cells, const std::vector<size_t>& widths) {
  std::vector<std::vector<std::string>> lines(widths.size());
  size_t height = 1;
  for (size_t i = 0; i < widths.size(); ++i) {
    for (const std::string& line : Split(i < cells.size() ? cells[i] : "", '\n'))
      Wrap(line, widths[i], &lines[i]);
    height = std::max(height, lines[i].size());
  }
  std::string s;
  for (size_t h = 0; h < height; ++h) {
    s += "│";
    for (size_t i = 0; i < widths.size(); ++i) {
      std::string text = h < lines[i].size() ? lines[i][h] : "";
      s += " " + text + std::string(widths[i] - DisplayWidth(text), ' ') + " │";
    }
    s += "\n";
  }
  return s;
}

}  // namespace

std::string CleanMarkup(std::string_view text) {
  std::string s;
  // HTML comments are for machines; an unclosed one hides the rest.
  for (size_t i = 0; i < text.size();) {
    size_t open = text.find("<!--", i);
    s.append(text.substr(i, open == std::string_view::npos ? std::string_view::npos : open - i));
    if (open == std::string_view::npos) break;
    size_t close = text.find("-->", open + 4);
    i = close == std::string_view::npos ? text.size() : close + 3;
  }
  ReplaceAll(&s, "\r", "");
  ReplaceAll(&s, "<br/>", "\n");
  ReplaceAll(&s, "&#10060; &nbsp; ", "✗ ");
  ReplaceAll(&s, "&#10060;", "✗");
  ReplaceAll(&s, "&nbsp;", " ");
  return DropLinkTargets(s);
}

size_t DisplayWidth(std::string_view text) {
  return static_cast<size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return !IsContinuation(c); }));
}

std::string RenderTable(const std::vector<std::string>& heads,
                        const std::vector<std::vector<std::string>>& rows, size_t width) {
  constexpr size_t kLongestUnbrokenWord = 20;
  size_t n = heads.size();
  std::vector<size_t> natural(n, 1), narrowest(n, 1);
  auto measure = [&](size_t col, const std::string& cell) {
    for (const std::string& line : Split(cell, '\n')) {
      natural[col] = std::max(natural[col], DisplayWidth(line));
      for (const std::string& word : Split(line, ' '))
        narrowest[col] =
            std::max(narrowest[col], std::min(kLongestUnbrokenWord, DisplayWidth(word)));
    }
  };
  for (size_t i = 0; i < n; ++i) measure(i, heads[i]);
  for (const auto& row : rows)
    for (size_t i = 0; i < n && i < row.size(); ++i) measure(i, row[i]);

  std::vector<size_t> widths = natural;
  size_t total = 1;
  for (size_t w : widths) total += w + 3;
  // Narrow down to whole words first; when that is not enough, cut words.
  constexpr size_t kNarrowestColumn = 6;
  for (bool cut_words : {false, true}) {
    while (total > width) {
      size_t widest = n;
      for (size_t i = 0; i < n; ++i) {
        size_t floor = cut_words ? std::min(narrowest[i], kNarrowestColumn) : narrowest[i];
        if (widths[i] > floor && (widest == n || widths[i] > widths[widest])) widest = i;
      }
      if (widest == n) break;
      --widths[widest];
      --total;
    }
  }

  // Rules between records only where some record takes several lines.
  std::vector<std::string> body;
  bool tall = false;
  for (const auto& row : rows) {
    body.push_back(Row(row, widths));
    tall = tall || std::count(body.back().begin(), body.back().end(), '\n') > 1;
  }
  std::string s = Rule(widths, "┌", "┬", "┐") + Row(heads, widths) + Rule(widths, "├", "┼", "┤");
  for (size_t i = 0; i < body.size(); ++i) {
    if (i > 0 && tall) s += Rule(widths, "├", "┼", "┤");
    s += body[i];
  }
  return s + Rule(widths, "└", "┴", "┘");
}

}  // namespace demoview
