/*
 * Builds JSON text by appending to out_, while stack_ holds one entry per open object or array
 * with the number of members written so far. Each value method calls BeforeValue ahead of its own
 * text, which adds the comma and line break the position needs. Key does that work for an object
 * member and sets after_key_, so the value that follows goes straight behind the colon. Key and
 * the End calls need an open level on the stack.
 */
#include "json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "json/reader.h"
#include "util/utf8.h"

namespace json {

namespace {

// The bytes that cannot be copied as they are: controls, the escaped ASCII
// characters, and every byte of a multi-byte sequence (checked apart). Runs
// of the others are copied in one piece.
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> t{};
  // c is an int because an unsigned char could never reach 256 and end the loop.
  for (int c = 0; c < 256; ++c)
    t[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  return t;
}();

// The escape of a special ASCII byte: the short forms JSON has, else
// \u00XX (which covers <, > and & as well).
void AppendAsciiEscape(std::string* out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      *out += "\\\"";
      break;
    case '\\':
      *out += "\\\\";
      break;
    case '\n':
      *out += "\\n";
      break;
    case '\r':
      *out += "\\r";
      break;
    case '\t':
      *out += "\\t";
      break;
    default:
      *out += "\\u00";
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 15]);
  }
}

}  // namespace

// Bytes from `start` up to `i` are passed over but not yet copied; flush appends them in one piece
// before an escape is written, and once more at the end.
void AppendQuoted(std::string* out, std::string_view s) {
  out->push_back('"');
  size_t i = 0, start = 0;
  auto flush = [&](size_t end) { out->append(s.data() + start, end - start); };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!kSpecial[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush(i);
      AppendAsciiEscape(out, c);
      start = ++i;
      continue;
    }
    uint32_t r;
    size_t n = util::DecodeRune(s.substr(i), &r);
    if (n == 0) {
      flush(i);
      *out += "\\ufffd";
      // An invalid byte is skipped alone, so decoding resumes at the very next byte.
      start = ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      flush(i);
      *out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
      start = i;
      continue;
    }
    // Other valid sequences stay in the pending run and are copied unchanged.
    i += n;
  }
  flush(i);
  out->push_back('"');
}

void Writer::NewLine(size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

void Writer::SpillInto(size_t threshold, std::function<void(std::string_view)> spill) {
  spill_at_ = threshold;
  spill_ = std::move(spill);
}

void Writer::MaybeSpill() {
  if (!spill_ || out_.size() < spill_at_) return;
  // The view points into out_, which is cleared right after, so `spill` must use or copy the text
  // before it returns.
  spill_(out_);
  out_.clear();
}

void Writer::BeforeValue() {
  MaybeSpill();
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (top.count++ > 0) out_.push_back(',');
  if (indent_) NewLine(stack_.size());
}

void Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  stack_.push_back({true, 0});
}

void Writer::Key(std::string_view key) {
  MaybeSpill();
  Level& top = stack_.back();
  if (top.count++ > 0) out_.push_back(',');
  if (indent_) NewLine(stack_.size());
  AppendQuoted(&out_, key);
  out_.push_back(':');
  if (indent_) out_.push_back(' ');
  after_key_ = true;
}

void Writer::EndObject() {
  size_t count = stack_.back().count;
  stack_.pop_back();
  // The level is already popped, so the closing bracket lines up with the line that opened it.
  if (indent_ && count > 0) NewLine(stack_.size());
  out_.push_back('}');
}

void Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  stack_.push_back({false, 0});
}

void Writer::EndArray() {
  EndObject();
  // EndObject has just pushed '}' and nothing spills after that, so the last byte is the one to
  // replace.
  out_.back() = ']';
}

void Writer::String(std::string_view s) {
  BeforeValue();
  AppendQuoted(&out_, s);
}

void Writer::Int(int64_t v) {
  BeforeValue();
  // The longest int64_t takes 20 characters with its sign, and to_chars adds no terminator.
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void Writer::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

void Writer::Float(double v, bool float32) {
  BeforeValue();
  if (!std::isfinite(v)) {  // JSON has no such numbers
    out_ += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  // Zero stays in fixed form; 1e20 is written out in full, while 1e21 becomes 1e+21.
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto fmt = sci ? std::chars_format::scientific : std::chars_format::fixed;
  // Converting to float first gives the shortest digits for that width: 0.1f prints 0.1, not
  // 0.10000000149011612.
  std::to_chars_result r = float32
                               ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), fmt)
                               : std::to_chars(buf, buf + sizeof buf, v, fmt);
  std::string s(buf, r.ptr);
  if (sci) {  // e-07 reads e-7, as other JSON writers print it
    size_t e = s.find('e');
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
  }
  out_ += s;
}

util::Error Writer::Raw(std::string_view raw) {
  std::string compact;
  // Checked before BeforeValue, so a failure leaves no stray comma and the count unchanged.
  if (util::Error err = CompactRaw(raw, &compact)) return err;
  BeforeValue();
  out_ += compact;
  return {};
}

}  // namespace json
