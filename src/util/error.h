// Error values. An Error is either empty (success) or carries a message and,
// when it wraps another error, that cause. Errors are cheap to copy: the
// message and cause live in one shared, immutable block.
//
//   Error err = DoThing();
//   if (err) return Error::Wrap(err, "doing thing");   // "doing thing: <cause>"
//
// Errorf fills a format (see format.h); an Error passed for a %w placeholder
// becomes the cause of the new error while its text fills the placeholder.
#ifndef QSR_UTIL_ERROR_H_
#define QSR_UTIL_ERROR_H_

#include <memory>
#include <string>
#include <string_view>

namespace util {

class Error {
 public:
  // The empty error: success.
  Error() = default;

  // A new error with the given message and no cause.
  static Error New(std::string message);
  // An error whose message is `message`, holding `cause` reachable through
  // cause(). The message is used as it stands (nothing is appended).
  static Error WithCause(std::string message, Error cause);
  // A wrapping error: message is "<message>: <cause's message>".
  // Wrapping an empty error gives an empty error.
  static Error Wrap(Error cause, std::string_view message);

  // True when this is an error (not success).
  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The full text; empty for success.
  const std::string& message() const;
  // The wrapped error, or an empty error.
  Error cause() const;
  // True when `target` is this error or one of its causes (identity, not text).
  bool Is(const Error& target) const;

  bool operator==(const Error& other) const { return rep_ == other.rep_; }

 private:
  // Shared and immutable: copies of an error, and every error that wraps
  // it, hold the one Rep, which is how Is() tells an error by identity.
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

}  // namespace util

#endif  // QSR_UTIL_ERROR_H_
