// The reading side of the JSON layer, split in two: the parser (reader.cc,
// on simdjson) presents each JSON value as a Cursor, and the binder
// (decode.h, templates over the record descriptors) pulls from it. This keeps
// the parser out of every header that declares records.
#ifndef QSR_JSON_READER_H_
#define QSR_JSON_READER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "json/types.h"
#include "util/error.h"

namespace json {

// A non-owning reference to a callable, cheap to pass down the binder.
template <class Sig>
class FunctionRef;

template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F, std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef>, int> = 0>
  FunctionRef(F&& f)  // NOLINT: implicit by design
      : obj_(const_cast<void*>(static_cast<const void*>(&f))), call_([](void* o, A... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
        }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

// One JSON value being read. Each value may be consumed once, by one of the
// Get/ForEach/Raw calls; a value that is not consumed is skipped.
class Cursor {
 public:
  virtual ~Cursor() = default;
  virtual Kind kind() = 0;
  virtual util::Error GetBool(bool* out) = 0;
  virtual util::Error GetString(std::string* out) = 0;
  // An integer without fraction or exponent that fits 64 bits.
  virtual util::Error GetInt64(int64_t* out) = 0;
  virtual util::Error GetUint64(uint64_t* out) = 0;
  virtual util::Error GetDouble(double* out) = 0;
  // The value's exact text as it stands in the input.
  virtual util::Error GetRaw(std::string* out) = 0;
  // Calls f(key, value) for every member, in document order, repeats included.
  virtual util::Error ForEachMember(FunctionRef<util::Error(std::string_view, Cursor&)> f) = 0;
  virtual util::Error ForEachElement(FunctionRef<util::Error(Cursor&)> f) = 0;
  // For an array, its number of elements when the reader knows it without
  // reading them, else 0. Only a capacity hint.
  virtual size_t ElementCountHint() { return 0; }

  // The path of keys and indexes from the document's top to this value, for
  // error messages. Maintained by the binder.
  std::string* path = nullptr;
};

// Whether bind needs the source text: a value's exact text (GetRaw), or the
// sign of a zero literal (GetUint64 refuses "-0", GetDouble reads it as -0). Binding is faster
// when it does not: the parsed tree is read directly.
enum class SourceText { kNotNeeded, kNeeded };

// The memory a bind may take for the entries of lists and maps, counted by
// their size in the record (sizeof), is bounded by a few times the size of
// the text being read: a text of ten million "{}" would otherwise make ten
// million records of a hundred bytes and more each. Real texts take far
// less than their own size. Both give an error once the bound is passed:
// ChargeEntries counts `count` entries of `size` bytes; AffordableEntries
// gives how many of `wanted` such entries still fit, for reserving room.
inline constexpr size_t kEntryBytesPerTextByte = 4;
inline constexpr size_t kEntryBytesFloor = size_t{32} << 20;
util::Error ChargeEntries(size_t count, size_t size);
size_t AffordableEntries(size_t wanted, size_t size);

// Parses `text` as exactly one JSON value (white space around it allowed) and
// calls bind on it. Invalid UTF-8 bytes are replaced by U+FFFD first; the
// whole text must be valid JSON, including the parts that bind skips.
util::Error ParseAndBind(std::string_view text, SourceText source,
                         FunctionRef<util::Error(Cursor&)> bind);

// Like ParseAndBind for the first JSON value of `text` only; anything after
// that value is ignored (how a streaming decoder reads one value).
util::Error ParseFirstAndBind(std::string_view text, SourceText source,
                              FunctionRef<util::Error(Cursor&)> bind);

// The length of the first JSON value in `s` including leading white space,
// found by scanning brackets and strings; s.size() when it cannot tell.
size_t FirstValueLength(std::string_view s);

// Checks that `text` is exactly one valid JSON value and gives it without
// white space outside strings, with <, >, & and U+2028/U+2029 inside strings
// escaped as \u003c, \u003e, \u0026, \u2028, \u2029. Other bytes of strings,
// numbers and escapes are kept as written.
util::Error CompactRaw(std::string_view text, std::string* out);

// The name of a kind as error messages show it ("string", "number", ...).
const char* KindName(Kind k);

}  // namespace json

#endif  // QSR_JSON_READER_H_
