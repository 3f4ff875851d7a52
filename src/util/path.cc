// Lexical path cleaning and joining: the path is treated as text split on
// "/", never looked up on disk, so symbolic links are not resolved.
#include "util/path.h"

#include <vector>

namespace util {

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> kept;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view elem = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(elem);  // a relative path may climb above its start
      }
      continue;
    }
    kept.push_back(elem);
  }

  if (kept.empty()) return rooted ? std::string("/") : std::string(".");
  std::string out;
  for (std::string_view elem : kept) {
    if (rooted || !out.empty()) out += '/';
    out += elem;
  }
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  bool any = false;
  for (std::string_view elem : elements) {
    if (elem.empty()) continue;
    if (any) joined += '/';
    joined += elem;
    any = true;
  }
  if (!any) return "";
  return CleanPath(joined);
}

}  // namespace util
