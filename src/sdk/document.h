// Reading and writing the state document named by the last command-line
// argument.
//
// Load reads the whole file and decodes it into any record (the envelope,
// or the orchestrator's options record); Save encodes a record indented by
// two blanks with a final newline and replaces the file safely (file_io.h).
#ifndef QSR_SDK_DOCUMENT_H_
#define QSR_SDK_DOCUMENT_H_

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "json/decode.h"
#include "json/encode.h"
#include "util/error.h"

namespace sdk {

// Something Load can fill: any value json::Decode accepts, given by pointer
// (`Load(&envelope)`). Holds the pointer, so the value must outlive it.
class DecodeTarget {
 public:
  template <class V>
    requires(!std::is_same_v<std::remove_cv_t<V>, DecodeTarget>)
  DecodeTarget(V* value)  // implicit, so Load and loadFn take any record pointer
      : decode_([value](std::string_view text) { return json::Decode(text, value); }) {}

  util::Error Decode(std::string_view text) const { return decode_(text); }

 private:
  std::function<util::Error(std::string_view)> decode_;
};

// The document's path: the last element of the process's argument list (the
// program's own path when there are no arguments), whatever switch parsing
// made of it.
std::string DocumentPath();

// Reads the document into `target`. Any failure gives "An input json file
// was expected as the last argument of the adapter command, but failed to
// read file %q: %w", with the file or JSON error as its cause.
util::Error Load(DecodeTarget target);

// Writes `text` as the whole document (see ReplaceFile).
util::Error WriteDocument(std::string_view text);

// Encodes `value` indented, with a final newline, and writes it as the
// document. Gives the encoding error or the platform's file error.
template <class V>
util::Error Save(const V& value) {
  std::string text;
  if (util::Error err = json::EncodeIndented(value, &text)) return err;
  text += "\n";
  return WriteDocument(text);
}

}  // namespace sdk

#endif  // QSR_SDK_DOCUMENT_H_
