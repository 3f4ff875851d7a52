/*
 * Turns query text into decoded pairs and pairs back into escaped text. Reading keeps the order
 * and the duplicates it finds; writing sorts, so text read and written again can come out in
 * another order. Pairs are held unescaped in between, which lets a caller append its own before
 * EncodeForm escapes them together.
 */
#include "apiclient/query.h"

#include <algorithm>

#include "util/strings.h"

namespace apiclient {
namespace {

bool FormUnescape(std::string_view in, std::string* out) {
  return util::PercentDecode(in, util::PercentForm::kForm, out);
}

}  // namespace

std::string FormEscape(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    unsigned char b = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // b is unsigned, so a byte above 127 still gives indexes from 0 to 15: 0xE9 becomes %E9.
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

QueryPairs ParseQuery(std::string_view raw) {
  QueryPairs pairs;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view piece = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string key, value;
    if (!FormUnescape(piece.substr(0, eq), &key)) continue;
    // A key without "=" keeps an empty value, so "flag" is written back as "flag=".
    if (eq != std::string_view::npos && !FormUnescape(piece.substr(eq + 1), &value)) continue;
    pairs.emplace_back(std::move(key), std::move(value));
  }
  return pairs;
}

std::string EncodeForm(QueryPairs pairs) {
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : pairs) {
    // Even a pair of empty strings adds "=", so out is empty only before the first pair.
    if (!out.empty()) out += '&';
    out += FormEscape(key);
    out += '=';
    out += FormEscape(value);
  }
  return out;
}

}  // namespace apiclient
