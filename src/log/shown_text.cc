#include "log/shown_text.h"

#include <algorithm>

namespace logging {
namespace {

bool NeedsEscape(char c) {
  auto b = static_cast<unsigned char>(c);
  return (b < 0x20 && b != '\t') || b == 0x7f;
}

}  // namespace

std::string ShownText(std::string_view text) {
  bool final_newline = !text.empty() && text.back() == '\n';
  std::string_view body = final_newline ? text.substr(0, text.size() - 1) : text;
  if (std::none_of(body.begin(), body.end(), NeedsEscape)) return std::string(text);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : body) {
    if (!NeedsEscape(c)) {
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      auto b = static_cast<unsigned char>(c);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xf]);
    }
  }
  if (final_newline) out.push_back('\n');
  return out;
}

}  // namespace logging
