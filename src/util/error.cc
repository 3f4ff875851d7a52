/*
 * Builds error chains as linked immutable blocks: New starts one, WithCause links a new block to
 * the cause's, and Wrap composes the text before handing it to WithCause.
 */
#include "util/error.h"

namespace util {

Error Error::New(std::string message) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), nullptr}));
}

Error Error::WithCause(std::string message, Error cause) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), cause.rep_}));
}

Error Error::Wrap(Error cause, std::string_view message) {
  if (!cause) return Error();
  std::string text(message);
  text += ": ";
  text += cause.message();
  return WithCause(std::move(text), cause);
}

const std::string& Error::message() const {
  static const std::string kEmpty;
  return rep_ ? rep_->message : kEmpty;
}

Error Error::cause() const { return rep_ ? Error(rep_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  // Compares block addresses; an empty target never matches, since the walk stops before null.
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

}  // namespace util
