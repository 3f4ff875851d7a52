// printf-style message formatting with the verbs the program's messages use:
//
//   %s    text as it stands (an Error prints its message, a number in decimal)
//   %d    an integer in decimal
//   %v    a value in its default form: text, an Error's message, a number in
//         decimal, true/false, a duration with unit suffixes (1.5s, 250ms, 1m30s)
//   %q    text in double quotes; quotes, backslashes and control characters are
//         escaped with a backslash, printable Unicode is kept
//   %.1f  a floating number with one decimal, the exact binary value rounded to
//         nearest with ties to even
//   %w    an Error's message (Errorf keeps that error as the cause)
//   %%    a per-cent sign
//
// A verb without an argument prints "%!v(MISSING)"; surplus arguments are
// ignored. Formats are kept verbatim where messages are raised, so every
// message in the program can be found by searching for its text.
#ifndef QSR_UTIL_FORMAT_H_
#define QSR_UTIL_FORMAT_H_

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "util/error.h"

namespace util {

using Duration = std::chrono::nanoseconds;

// One argument of a format. Holds a view of text, so the text must outlive
// the call (temporaries in the call expression do).
class FormatArg {
 public:
  enum class Kind { kText, kInt, kUint, kFloat, kBool, kError, kDuration };

  FormatArg(std::string_view s) : kind_(Kind::kText), text_(s) {}
  FormatArg(const std::string& s) : kind_(Kind::kText), text_(s) {}
  FormatArg(const char* s) : kind_(Kind::kText), text_(s ? s : "") {}
  FormatArg(bool b) : kind_(Kind::kBool), int_(b) {}
  template <class I,
            std::enable_if_t<
                std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>, int> = 0>
  FormatArg(I i) : kind_(Kind::kInt), int_(i) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                          std::is_unsigned_v<I>,
                                      int> = 0>
  FormatArg(I i) : kind_(Kind::kUint), uint_(i) {}
  FormatArg(double d) : kind_(Kind::kFloat), float_(d) {}
  // A 32-bit float keeps its own shortest form for %v.
  FormatArg(float f) : kind_(Kind::kFloat), float_(f), is_float32_(true) {}
  FormatArg(const Error& e) : kind_(Kind::kError), error_(&e) {}
  template <class Rep, class Period>
  FormatArg(std::chrono::duration<Rep, Period> d)
      : kind_(Kind::kDuration), int_(std::chrono::duration_cast<Duration>(d).count()) {}

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  int64_t int_value() const { return int_; }
  uint64_t uint_value() const { return uint_; }
  double float_value() const { return float_; }
  bool is_float32() const { return is_float32_; }
  const Error& error() const { return *error_; }

 private:
  Kind kind_;
  std::string_view text_;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double float_ = 0;
  bool is_float32_ = false;
  const Error* error_ = nullptr;
};

// Fills `format` with `args` in order. When `wrapped` is not null it receives
// the Error given for the first %w verb (or stays empty).
std::string FormatArgs(std::string_view format, std::initializer_list<FormatArg> args,
                       Error* wrapped = nullptr);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return FormatArgs(format, {FormatArg(args)...});
}

// A new error with the filled format as its message. The Error given for a %w
// verb stays reachable as the cause.
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  Error cause;
  std::string text = FormatArgs(format, {FormatArg(args)...}, &cause);
  return cause ? Error::WithCause(std::move(text), cause) : Error::New(std::move(text));
}

// Wraps `cause` with a formatted message: "<filled format>: <cause>".
template <class... A>
Error Wrapf(const Error& cause, std::string_view format, const A&... args) {
  return Error::Wrap(cause, FormatArgs(format, {FormatArg(args)...}));
}

// The pieces, usable on their own.
std::string Quote(std::string_view text);                     // %q
std::string FormatDuration(Duration d);                       // %v of a duration
std::string FormatFixed1(double value);                       // %.1f
std::string FormatShortestFloat(double value, bool float32);  // %v of a number

}  // namespace util

#endif  // QSR_UTIL_FORMAT_H_
