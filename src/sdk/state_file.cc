#include "sdk/state_file.h"

#include <set>

#include "util/utf8.h"

namespace sdk {
namespace {

// Keeps the entries of `queue` whose lower-cased text (as `text` gives it)
// is not among `drop`, in their present order.
template <class E, class TextOf>
void RemoveFolded(std::vector<E>* queue, const std::set<std::string>& drop, TextOf text) {
  std::vector<E> kept;
  for (E& e : *queue) {
    if (drop.count(util::ToLowerUnicode(text(e))) == 0) kept.push_back(std::move(e));
  }
  *queue = std::move(kept);
}

}  // namespace

void DeQueRaw(json::List<json::Raw>* queue, const std::vector<json::Raw>& entries) {
  if (!*queue || entries.empty()) return;
  std::set<std::string> drop;
  for (const json::Raw& e : entries) drop.insert(util::ToLowerUnicode(e.text));
  RemoveFolded(&**queue, drop, [](const json::Raw& e) -> const std::string& { return e.text; });
}

void DeQueText(json::List<std::string>* queue, const std::vector<std::string>& names) {
  if (!*queue || names.empty()) return;
  std::set<std::string> drop;
  for (const std::string& n : names) drop.insert(util::ToLowerUnicode(n));
  RemoveFolded(&**queue, drop, [](const std::string& e) -> const std::string& { return e; });
}

}  // namespace sdk
