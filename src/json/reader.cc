// The parser half of the JSON reader, on simdjson.
//
// Every text is first parsed whole with simdjson's DOM parser, which checks
// every byte, rejects trailing text and bounds the nesting depth. Most
// targets are then bound straight from the tree it built (DomCursor). A
// target that needs the source text is bound with the On Demand front end
// instead (OdCursor): one that keeps a value's exact text (json::Raw,
// json::Any), or has an unsigned or floating-point field: the tree holds
// "-0" as the integer 0, which an unsigned field must refuse and a float
// must read as -0. On Demand alone would not check the values it
// skips, which is why the DOM parse runs first in either case.
//
// simdjson rejects invalid UTF-8 outright; the reading rules want each bad
// byte replaced by U+FFFD instead, so such a text is repaired and read again.
//
// simdjson also refuses two things that RFC 8259 allows: a number beyond
// the range of a 64-bit integer or a double (99999999999999999999, 1e400),
// and an escape of a lone UTF-16 surrogate ("\ud800"). A text it refuses
// for a number or a string is rewritten at the same length: each such
// number becomes "0" padded with blanks, each lone surrogate escape
// "\ufffd" (read as U+FFFD, as other readers of these texts do). If the
// rewritten text parses, it is bound through On Demand, which knows where
// each value stands: a replaced number read into a numeric field fails
// with the parser's own number error, as the whole text did before, and a
// value's exact text is taken from the original at the same place, so
// raw values keep every byte as written.
#include "json/reader.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <simdjson.h>

#include "util/format.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace json {
namespace {

namespace od = simdjson::ondemand;

// The parser's code for an integer beyond 64 bits where it has one, and its
// number error where it reports such an integer as any other bad number.
// Naming the enumerator through a template parameter keeps this compiling
// against parser versions that do not define it.
template <class Code>
constexpr auto BigIntegerCode(int /*preferred*/) -> decltype(Code::BIGINT_ERROR) {
  return Code::BIGINT_ERROR;
}
template <class Code>
constexpr Code BigIntegerCode(long /*fallback*/) {
  return Code::NUMBER_ERROR;
}
constexpr simdjson::error_code kBigIntegerError = BigIntegerCode<simdjson::error_code>(0);

// Whether the parser refused a number or a string: the two refusals the
// rewrite described at the top of this file may get past.
bool IsNumberOrStringError(simdjson::error_code code) {
  return code == simdjson::NUMBER_ERROR || code == kBigIntegerError ||
         code == simdjson::STRING_ERROR;
}

// What each parser error says, in this program's words: the parser's own
// texts change from one version to the next, and the messages users see and
// tests expect must not. A big integer is reported as a bad number, as parser
// versions without a code of their own for it do.
// NOLINTNEXTLINE(readability-function-size): a table, one text per parser error code.
const char* ErrorWords(simdjson::error_code code) {
  if (code == kBigIntegerError) code = simdjson::NUMBER_ERROR;
  switch (code) {
    case simdjson::SUCCESS:
      return "No error";
    case simdjson::CAPACITY:
      return "This parser can't support a document that big";
    case simdjson::MEMALLOC:
      return "Error allocating memory, we're most likely out of memory";
    case simdjson::TAPE_ERROR:
      return "The JSON document has an improper structure: missing or superfluous commas, "
             "braces, missing keys, etc.";
    case simdjson::DEPTH_ERROR:
      return "The JSON document was too deep (too many nested objects and arrays)";
    case simdjson::STRING_ERROR:
      return "Problem while parsing a string";
    case simdjson::T_ATOM_ERROR:
      return "Problem while parsing an atom starting with the letter 't'";
    case simdjson::F_ATOM_ERROR:
      return "Problem while parsing an atom starting with the letter 'f'";
    case simdjson::N_ATOM_ERROR:
      return "Problem while parsing an atom starting with the letter 'n'";
    case simdjson::NUMBER_ERROR:
      return "Problem while parsing a number";
    case simdjson::UTF8_ERROR:
      return "The input is not valid UTF-8";
    case simdjson::UNINITIALIZED:
      return "Uninitialized";
    case simdjson::EMPTY:
      return "Empty: no JSON found";
    case simdjson::UNESCAPED_CHARS:
      return "Within strings, some characters must be escaped, we found unescaped characters";
    case simdjson::UNCLOSED_STRING:
      return "A string is opened, but never closed.";
    case simdjson::UNSUPPORTED_ARCHITECTURE:
      return "simdjson does not have an implementation supported by this CPU architecture "
             "(perhaps it's a non-SIMD CPU?).";
    case simdjson::INCORRECT_TYPE:
      return "The JSON element does not have the requested type.";
    case simdjson::NUMBER_OUT_OF_RANGE:
      return "The JSON number is too large or too small to fit within the requested type.";
    case simdjson::INDEX_OUT_OF_BOUNDS:
      return "Attempted to access an element of a JSON array that is beyond its length.";
    case simdjson::NO_SUCH_FIELD:
      return "The JSON field referenced does not exist in this object.";
    case simdjson::IO_ERROR:
      return "Error reading the file.";
    case simdjson::INVALID_JSON_POINTER:
      return "Invalid JSON pointer syntax.";
    case simdjson::INVALID_URI_FRAGMENT:
      return "Invalid URI fragment syntax.";
    case simdjson::PARSER_IN_USE:
      return "Cannot parse a new document while a document is still in use.";
    case simdjson::OUT_OF_ORDER_ITERATION:
      return "Objects and arrays can only be iterated when they are first encountered.";
    case simdjson::INSUFFICIENT_PADDING:
      return "simdjson requires the input JSON string to have at least SIMDJSON_PADDING extra "
             "bytes allocated, beyond the string's length. Consider using the "
             "simdjson::padded_string class if needed.";
    case simdjson::INCOMPLETE_ARRAY_OR_OBJECT:
      return "JSON document ended early in the middle of an object or array.";
    case simdjson::SCALAR_DOCUMENT_AS_VALUE:
      return "A JSON document made of a scalar (number, Boolean, null or string) is treated as "
             "a value. Use get_bool(), get_double(), etc. on the document instead. ";
    case simdjson::OUT_OF_BOUNDS:
      return "Attempted to access location outside of document.";
    case simdjson::TRAILING_CONTENT:
      return "Unexpected trailing content in the JSON input.";
    default:
      break;
  }
  return "Unexpected error, consider reporting this problem as you may have found a bug in "
         "simdjson";
}

util::Error SimdError(simdjson::error_code code) {
  if (code == simdjson::EMPTY) return util::Error::New("unexpected end of JSON input");
  return util::Errorf("invalid JSON: %s", ErrorWords(code));
}

// No error, or the error of a failed read.
util::Error Check(simdjson::error_code code) {
  if (!code) return {};
  return SimdError(code);
}

Kind FromJsonType(od::json_type t) {
  switch (t) {
    case od::json_type::array:
      return Kind::kArray;
    case od::json_type::object:
      return Kind::kObject;
    case od::json_type::number:
      return Kind::kNumber;
    case od::json_type::string:
      return Kind::kString;
    case od::json_type::boolean:
      return Kind::kBool;
    case od::json_type::null:
      return Kind::kNull;
  }
  return Kind::kNull;
}

// A text rewritten at the same length to get past the parser's limits (see
// the top of this file): the original, where the rewritten copy starts, and
// the offsets of the numbers replaced, in ascending order.
struct Rewritten {
  std::string_view original;
  const char* start = nullptr;
  std::vector<size_t> numbers;

  // `sv`, a piece of the rewritten copy, as it stands in the original.
  std::string_view Original(std::string_view sv) const {
    return original.substr(static_cast<size_t>(sv.data() - start), sv.size());
  }
  bool IsReplacedNumber(std::string_view token) const {
    return std::binary_search(numbers.begin(), numbers.end(),
                              static_cast<size_t>(token.data() - start));
  }
};

// V is od::value or od::document. `rewritten` is null for a text read as it
// stands.
template <class V>
class OdCursor final : public Cursor {
 public:
  explicit OdCursor(V& v, const Rewritten* rewritten = nullptr) : v_(v), rewritten_(rewritten) {}

  Kind kind() override {
    od::json_type t;
    if (v_.type().get(t)) return Kind::kNull;
    return FromJsonType(t);
  }
  util::Error GetBool(bool* out) override { return Check(v_.get_bool().get(*out)); }
  util::Error GetString(std::string* out) override {
    std::string_view sv;
    if (auto e = v_.get_string().get(sv)) return Check(e);
    out->assign(sv.data(), sv.size());
    return {};
  }
  util::Error GetInt64(int64_t* out) override {
    if (ReplacedNumber()) return SimdError(simdjson::NUMBER_ERROR);
    return Check(v_.get_int64().get(*out));
  }
  util::Error GetUint64(uint64_t* out) override {
    if (ReplacedNumber()) return SimdError(simdjson::NUMBER_ERROR);
    return Check(v_.get_uint64().get(*out));
  }
  util::Error GetDouble(double* out) override {
    if (ReplacedNumber()) return SimdError(simdjson::NUMBER_ERROR);
    return Check(v_.get_double().get(*out));
  }
  util::Error GetRaw(std::string* out) override {
    std::string_view sv;
    Kind k = kind();
    if (k == Kind::kObject) {
      od::object o;
      if (auto e = v_.get_object().get(o)) return Check(e);
      if (auto e = o.raw_json().get(sv)) return Check(e);
    } else if (k == Kind::kArray) {
      od::array a;
      if (auto e = v_.get_array().get(a)) return Check(e);
      if (auto e = a.raw_json().get(sv)) return Check(e);
    } else {
      sv = RawToken();
    }
    if (rewritten_) sv = rewritten_->Original(sv);
    out->assign(util::TrimRight(sv, " \t\n\r"));
    return {};
  }
  util::Error ForEachMember(FunctionRef<util::Error(std::string_view, Cursor&)> f) override {
    od::object o;
    if (auto e = v_.get_object().get(o)) return Check(e);
    for (auto field : o) {
      od::field fl;
      if (auto e = std::move(field).get(fl)) return Check(e);
      std::string_view key;
      if (auto e = fl.unescaped_key().get(key)) return Check(e);
      od::value val = fl.value();
      OdCursor<od::value> vc(val, rewritten_);
      vc.path = path;
      if (util::Error err = f(key, vc)) return err;
    }
    return {};
  }
  util::Error ForEachElement(FunctionRef<util::Error(Cursor&)> f) override {
    od::array a;
    if (auto e = v_.get_array().get(a)) return Check(e);
    for (auto element : a) {
      od::value val;
      if (auto e = std::move(element).get(val)) return Check(e);
      OdCursor<od::value> vc(val, rewritten_);
      vc.path = path;
      if (util::Error err = f(vc)) return err;
    }
    return {};
  }

 private:
  std::string_view RawToken() {
    if constexpr (std::is_same_v<V, od::value>) {
      return v_.raw_json_token();
    } else {
      std::string_view sv;
      if (v_.raw_json_token().get(sv)) return {};
      return sv;
    }
  }
  bool ReplacedNumber() { return rewritten_ && rewritten_->IsReplacedNumber(RawToken()); }

  V& v_;
  const Rewritten* rewritten_;
};

// A value of the tree built by the DOM parser. Its strings are already
// unescaped in the parser's buffer, so reading one is a copy.
class DomCursor final : public Cursor {
 public:
  explicit DomCursor(simdjson::dom::element e) : e_(e) {}

  Kind kind() override {
    switch (e_.type()) {
      case simdjson::dom::element_type::ARRAY:
        return Kind::kArray;
      case simdjson::dom::element_type::OBJECT:
        return Kind::kObject;
      case simdjson::dom::element_type::INT64:
      case simdjson::dom::element_type::UINT64:
      case simdjson::dom::element_type::DOUBLE:
        return Kind::kNumber;
      case simdjson::dom::element_type::STRING:
        return Kind::kString;
      case simdjson::dom::element_type::BOOL:
        return Kind::kBool;
      case simdjson::dom::element_type::NULL_VALUE:
        return Kind::kNull;
    }
    return Kind::kNull;
  }
  util::Error GetBool(bool* out) override { return Check(e_.get_bool().get(*out)); }
  util::Error GetString(std::string* out) override {
    std::string_view sv;
    if (auto e = e_.get_string().get(sv)) return Check(e);
    out->assign(sv.data(), sv.size());
    return {};
  }
  util::Error GetInt64(int64_t* out) override { return Check(e_.get_int64().get(*out)); }
  util::Error GetUint64(uint64_t* out) override { return Check(e_.get_uint64().get(*out)); }
  util::Error GetDouble(double* out) override { return Check(e_.get_double().get(*out)); }
  // Never reached: targets that keep raw text are bound with OdCursor.
  util::Error GetRaw(std::string* /*out*/) override {
    return util::Error::New("json: raw text is not kept by this reader");
  }
  util::Error ForEachMember(FunctionRef<util::Error(std::string_view, Cursor&)> f) override {
    simdjson::dom::object o;
    if (auto e = e_.get_object().get(o)) return Check(e);
    for (simdjson::dom::key_value_pair member : o) {
      DomCursor vc(member.value);
      vc.path = path;
      if (util::Error err = f(member.key, vc)) return err;
    }
    return {};
  }
  size_t ElementCountHint() override {
    simdjson::dom::array a;
    if (e_.get_array().get(a)) return 0;
    return a.size();  // read off the tree; saturates at 2^24 - 1
  }
  util::Error ForEachElement(FunctionRef<util::Error(Cursor&)> f) override {
    simdjson::dom::array a;
    if (auto e = e_.get_array().get(a)) return Check(e);
    for (simdjson::dom::element element : a) {
      DomCursor vc(element);
      vc.path = path;
      if (util::Error err = f(vc)) return err;
    }
    return {};
  }

 private:
  simdjson::dom::element e_;
};

// The text being read, copied with the zeroed padding simdjson reads past
// its end. The buffer only grows, so reading page after page of a listing
// reuses one allocation instead of taking and freeing a large one per page.
class PaddedBuffer {
 public:
  std::string_view Hold(std::string_view text) {
    size_t need = text.size() + simdjson::SIMDJSON_PADDING;
    if (need > capacity_) {
      capacity_ = std::max(need, capacity_ + capacity_ / 2);
      data_ = std::make_unique<char[]>(capacity_);
    }
    if (!text.empty()) std::memcpy(data_.get(), text.data(), text.size());
    std::memset(data_.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
    return {data_.get(), text.size()};
  }

 private:
  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
};

// The buffer and the two parsers below are kept per thread and serve one
// read at a time (a bind never starts another read).
PaddedBuffer& ReadBuffer() {
  thread_local PaddedBuffer buffer;
  return buffer;
}

simdjson::dom::parser& DomParser() {
  thread_local simdjson::dom::parser parser;
  return parser;
}

od::parser& OnDemandParser() {
  thread_local od::parser parser;
  return parser;
}

}  // namespace

namespace {

// The entry budget of the read in progress on this thread; unlimited when
// no read is in progress.
thread_local size_t entry_budget = static_cast<size_t>(-1);
thread_local size_t entry_limit = static_cast<size_t>(-1);

// Sets the entry budget for a read of `text_size` bytes and restores the
// one before it at the end.
class EntryBudget {
 public:
  explicit EntryBudget(size_t text_size) : saved_(entry_budget), saved_limit_(entry_limit) {
    size_t scaled =
        text_size > (static_cast<size_t>(-1) - kEntryBytesFloor) / kEntryBytesPerTextByte
            ? static_cast<size_t>(-1)
            : text_size * kEntryBytesPerTextByte + kEntryBytesFloor;
    entry_budget = entry_limit = scaled;
  }
  ~EntryBudget() {
    entry_budget = saved_;
    entry_limit = saved_limit_;
  }
  EntryBudget(const EntryBudget&) = delete;
  EntryBudget& operator=(const EntryBudget&) = delete;

 private:
  size_t saved_, saved_limit_;
};

}  // namespace

util::Error ChargeEntries(size_t count, size_t size) {
  size_t bytes = count * size;
  if (size != 0 && bytes / size != count) bytes = static_cast<size_t>(-1);
  if (bytes > entry_budget) {
    return util::Errorf(
        "json: the lists and maps of the text would take more than %d bytes of memory, %d times "
        "its size and %d MiB",
        entry_limit, kEntryBytesPerTextByte, kEntryBytesFloor >> 20);
  }
  entry_budget -= bytes;
  return {};
}

size_t AffordableEntries(size_t wanted, size_t size) {
  return size == 0 ? wanted : std::min(wanted, entry_budget / size);
}

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "value";
}

namespace detail {

util::Error KindMismatch(Cursor& c, Kind got, const std::string& want) {
  if (c.path && !c.path->empty()) {
    return util::Errorf("json: cannot unmarshal %s into field %s of type %s", KindName(got),
                        *c.path, want);
  }
  return util::Errorf("json: cannot unmarshal %s into value of type %s", KindName(got), want);
}

}  // namespace detail

namespace {

// The value of the four hexadecimal digits at text[at], or -1.
int Hex4(std::string_view text, size_t at) {
  if (at + 4 > text.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    int d = util::HexDigitValue(text[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A number as RFC 8259 writes it: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsNumberToken(std::string_view t) {
  size_t i = 0, n = t.size();
  if (i < n && t[i] == '-') ++i;
  if (i == n || !IsDigit(t[i])) return false;
  if (t[i++] != '0') {
    while (i < n && IsDigit(t[i])) ++i;
  }
  if (i < n && t[i] == '.') {
    if (++i == n || !IsDigit(t[i])) return false;
    while (i < n && IsDigit(t[i])) ++i;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    if (++i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (i == n || !IsDigit(t[i])) return false;
    while (i < n && IsDigit(t[i])) ++i;
  }
  return i == n;
}

// Whether the parser refuses the number `token` on its own. Only a token
// that might be out of range is given to the parser: an integer of 19 or
// more digits, or one with an exponent or hundreds of digits.
bool ParserRefusesNumber(std::string_view token) {
  bool integer = token.find_first_of(".eE") == std::string_view::npos;
  size_t digits = token.size() - (token[0] == '-' ? 1 : 0);
  bool exponent = token.find_first_of("eE") != std::string_view::npos;
  if (integer ? digits < 19 : !exponent && token.size() < 300) return false;
  std::string padded(token);
  padded.append(simdjson::SIMDJSON_PADDING, '\0');
  simdjson::dom::parser parser;
  simdjson::dom::element e;
  return parser.parse(padded.data(), token.size(), false).get(e) != simdjson::SUCCESS;
}

// Writes into *copy `text` rewritten at the same length (see the top of
// this file) and into *numbers the offsets of the numbers replaced; gives
// whether anything was rewritten. Strings are told from the rest as a JSON
// lexer does; what is not valid JSON is left as it is for the parser to
// refuse.
bool RewriteForParser(std::string_view text, std::string* copy, std::vector<size_t>* numbers) {
  bool changed = false;
  auto start_copy = [&] {
    if (!changed) copy->assign(text);
    changed = true;
  };
  size_t i = 0, n = text.size();
  while (i < n) {
    char c = text[i];
    if (c == '"') {
      for (++i; i < n && text[i] != '"'; ++i) {
        if (text[i] != '\\') continue;
        if (i + 1 < n && text[i + 1] == 'u') {
          int v = Hex4(text, i + 2);
          bool high = v >= 0xD800 && v <= 0xDBFF;
          bool low = v >= 0xDC00 && v <= 0xDFFF;
          if (high && i + 7 < n && text[i + 6] == '\\' && text[i + 7] == 'u') {
            int next = Hex4(text, i + 8);
            if (next >= 0xDC00 && next <= 0xDFFF) {
              i += 11;  // a whole pair; the loop steps past its last digit
              continue;
            }
          }
          if (high || low) {
            start_copy();
            copy->replace(i + 2, 4, "fffd");
          }
          if (v >= 0) i += 4;
        }
        ++i;  // the escaped character
      }
      ++i;  // the closing quote
      continue;
    }
    if (c == '-' || IsDigit(c)) {
      size_t start = i;
      while (i < n && (IsDigit(text[i]) || std::strchr("+-.eE", text[i]) != nullptr)) ++i;
      std::string_view token = text.substr(start, i - start);
      if (IsNumberToken(token) && ParserRefusesNumber(token)) {
        start_copy();
        (*copy)[start] = '0';
        std::fill(copy->begin() + static_cast<std::ptrdiff_t>(start) + 1,
                  copy->begin() + static_cast<std::ptrdiff_t>(i), ' ');
        numbers->push_back(start);
      }
      continue;
    }
    ++i;
  }
  return changed;
}

// With first_only, a text that is not one valid value as a whole is cut
// after its first value and parsed again. Nearly every text that is read
// this way is one value as a whole, and then it is its own first value, so
// the bracket scan (slower than the parse itself on a large answer) runs
// only for the others.
//
// The validating parse checks the UTF-8 of the whole text too, so a text is
// repaired (and parsed again) only after that parse refused its UTF-8.
util::Error Parse(std::string_view text, bool first_only, SourceText source,
                  FunctionRef<util::Error(Cursor&)> bind) {
  PaddedBuffer& buffer = ReadBuffer();
  std::string_view padded = buffer.Hold(text);
  simdjson::dom::element tree;
  simdjson::error_code e = DomParser().parse(padded.data(), padded.size(), false).get(tree);
  std::string repaired;
  if (e == simdjson::UTF8_ERROR) {
    repaired = util::RepairUtf8(text);
    text = repaired;
    padded = buffer.Hold(text);
    e = DomParser().parse(padded.data(), padded.size(), false).get(tree);
  }
  Rewritten rewritten;
  std::string copy;
  if (IsNumberOrStringError(e)) {
    if (RewriteForParser(text, &copy, &rewritten.numbers)) {
      std::string_view held = buffer.Hold(copy);
      simdjson::dom::element ignored;
      if (!DomParser().parse(held.data(), held.size(), false).get(ignored)) {
        e = simdjson::SUCCESS;
        padded = held;
        rewritten.original = text;
        rewritten.start = held.data();
        source = SourceText::kNeeded;
      }
    }
  }
  if (e) {
    if (first_only) return Parse(text.substr(0, FirstValueLength(text)), false, source, bind);
    return SimdError(e);
  }
  EntryBudget budget(text.size());
  if (source == SourceText::kNotNeeded) {
    DomCursor root(tree);
    return bind(root);
  }
  od::document doc;
  size_t capacity = padded.size() + simdjson::SIMDJSON_PADDING;
  if (auto od_error = OnDemandParser().iterate(padded.data(), padded.size(), capacity).get(doc)) {
    return SimdError(od_error);
  }
  OdCursor<od::document> root(doc, rewritten.start ? &rewritten : nullptr);
  return bind(root);
}

}  // namespace

util::Error ParseAndBind(std::string_view text, SourceText source,
                         FunctionRef<util::Error(Cursor&)> bind) {
  return Parse(text, false, source, bind);
}

util::Error ParseFirstAndBind(std::string_view text, SourceText source,
                              FunctionRef<util::Error(Cursor&)> bind) {
  return Parse(text, true, source, bind);
}

namespace {
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
}  // namespace

size_t FirstValueLength(std::string_view s) {
  size_t i = 0, n = s.size();
  while (i < n && IsSpace(s[i])) ++i;
  if (i == n) return n;
  char c = s[i];
  if (c == '{' || c == '[') {
    int depth = 0;
    for (; i < n; ++i) {
      char d = s[i];
      if (d == '"') {
        for (++i; i < n && s[i] != '"'; ++i) {
          if (s[i] == '\\') ++i;
        }
        if (i >= n) return n;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return n;
  }
  if (c == '"') {
    for (++i; i < n && s[i] != '"'; ++i) {
      if (s[i] == '\\') ++i;
    }
    return i >= n ? n : i + 1;
  }
  while (i < n && !IsSpace(s[i]) && std::strchr(",]}[{\"", s[i]) == nullptr) ++i;
  return i;
}

namespace {

// Whether `text` is one valid JSON value: numbers out of the parser's range
// and lone surrogate escapes are valid JSON, kept as written, so a refusal
// of those is checked again on the parser's rewrite of them.
util::Error CheckOneValue(std::string_view text) {
  simdjson::padded_string padded(text);
  simdjson::error_code e = DomParser().parse(padded).error();
  std::string copy;
  std::vector<size_t> numbers;
  if (IsNumberOrStringError(e) && RewriteForParser(text, &copy, &numbers)) {
    simdjson::padded_string rewritten(copy);
    if (!DomParser().parse(rewritten).error()) e = simdjson::SUCCESS;
  }
  if (e) return SimdError(e);
  return {};
}

// Appends the string byte text[*i] (with the byte an escape takes along) as
// the compact form writes it, moving *i to the last byte used; false when it
// is the closing quote.
bool AppendStringByte(std::string_view text, size_t* i, std::string* out) {
  const char c = text[*i];
  switch (c) {
    case '\\':
      out->push_back(c);
      if (*i + 1 < text.size()) out->push_back(text[++*i]);
      return true;
    case '"':
      out->push_back(c);
      return false;
    case '<':
      *out += "\\u003c";
      return true;
    case '>':
      *out += "\\u003e";
      return true;
    case '&':
      *out += "\\u0026";
      return true;
    case '\xe2':
      if (*i + 2 < text.size() && text[*i + 1] == '\x80' &&
          (text[*i + 2] == '\xa8' || text[*i + 2] == '\xa9')) {
        *out += text[*i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
        *i += 2;
        return true;
      }
      out->push_back(c);
      return true;
    default:
      out->push_back(c);
      return true;
  }
}

}  // namespace

util::Error CompactRaw(std::string_view text, std::string* out) {
  std::string repaired;
  if (!util::IsValidUtf8(text)) {
    repaired = util::RepairUtf8(text);
    text = repaired;
  }
  if (util::Error err = CheckOneValue(text)) return err;
  out->clear();
  out->reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (in_string) {
      in_string = AppendStringByte(text, &i, out);
      continue;
    }
    const char c = text[i];
    if (IsSpace(c)) continue;
    if (c == '"') in_string = true;
    out->push_back(c);
  }
  return {};
}

}  // namespace json
