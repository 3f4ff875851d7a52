// A JSON text writer with two forms: indented by two blanks per level (the
// state document and the model) and compact on one line (log lines, request
// bodies).
//
// Strings are escaped as the state document needs them: \" \\ \n \r \t,
// other characters below 0x20 as \u00XX, <, > and & as \u003c, \u003e and
// \u0026, U+2028 and U+2029 as \u2028 and \u2029, and each byte that is not
// valid UTF-8 as \ufffd. An empty object is {} and an empty list [].
#ifndef QSR_JSON_WRITER_H_
#define QSR_JSON_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace json {

class Writer {
 public:
  enum class Form { kIndented, kCompact };
  explicit Writer(Form form) : indent_(form == Form::kIndented) {}

  void BeginObject();
  void Key(std::string_view key);
  void EndObject();
  void BeginArray();
  void EndArray();

  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Bool(bool v);
  void Float(double v, bool float32);
  void Null();
  // A raw JSON value: validated, compacted and re-escaped (see CompactRaw);
  // fails when `raw` is not exactly one valid JSON value.
  util::Error Raw(std::string_view raw);

  // From now on, whenever the text not yet handed on has reached
  // `threshold` bytes, gives it to `spill` and drops it; this happens only
  // at the start of a key or value. A long document can so go out in
  // pieces and is never held whole. text() and Take() then give the part
  // written since the last piece.
  void SpillInto(size_t threshold, std::function<void(std::string_view)> spill);

  const std::string& text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void MaybeSpill();
  void BeforeValue();
  void NewLine(size_t depth);
  struct Level {
    bool object;
    size_t count;
  };
  std::string out_;
  size_t spill_at_ = 0;
  std::function<void(std::string_view)> spill_;
  std::vector<Level> stack_;
  bool indent_;
  bool after_key_ = false;
};

// Appends `s` as a JSON string (with the quotes) to *out.
void AppendQuoted(std::string* out, std::string_view s);

}  // namespace json

#endif  // QSR_JSON_WRITER_H_
