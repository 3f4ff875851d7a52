// Reading and writing the state document named by the last command-line
// argument.
//
// Load reads the whole file and decodes it into any record (the envelope,
// or the orchestrator's options record); Save encodes a record indented by
// two blanks with a final newline, streaming it into the file's safe
// replacement (file_io.h).
#ifndef QSR_SDK_DOCUMENT_H_
#define QSR_SDK_DOCUMENT_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "json/decode.h"
#include "json/encode.h"
#include "json/writer.h"
#include "sdk/file_io.h"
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

// The largest state document read, in bytes (256 MiB). No real document
// comes near it; it keeps a wrong file (a huge or sparse one) from taking
// the memory of the machine.
inline constexpr size_t kMaxDocumentBytes = size_t{256} << 20;

// Reads the document into `target`. Any failure gives "An input json file
// was expected as the last argument of the adapter command, but failed to
// read file %q: %w", with the file or JSON error as its cause; a file larger
// than kMaxDocumentBytes is refused ("read PATH: the file is larger than
// 268435456 bytes") before it is read, and so is a document reached through
// a symbolic link that may not be followed to it (util/link_owner.h: "open
// PATH: the symbolic link LINK is owned by ..."). The file that was read is
// remembered: the next save through the same path replaces that file, and
// is refused when the path names another one by then (ReplaceOriginalWith).
util::Error Load(DecodeTarget target);

// A Load that reads the file once for two readings: the first call reads
// the document and decodes it, the second decodes the same text and then
// lets it go, as New reads the orchestrator's options and then the whole
// state. A later call reads the file again. Reading once means the two
// readings see the same document, and a FIFO is not opened twice.
std::function<util::Error(DecodeTarget)> LoadOnce();

// Writes `text` as the whole document (see WriteDocumentWith).
util::Error WriteDocument(std::string_view text);

// Writes the document from `produce` piece by piece: over the file it was
// last read from when it was read through the same path
// (ReplaceOriginalWith), else to whatever the path names (ReplaceFileWith),
// as for a document that did not exist.
util::Error WriteDocumentWith(const ContentProducer& produce);

// Encodes `value` indented, with a final newline, and writes it as the
// document. The text goes to the file in pieces of about 1 MiB while it is
// encoded, so a large document is never held whole beside the state it is
// made from. Gives the encoding error or the platform's file error; either
// way the original document is left as it was.
template <class V>
util::Error Save(const V& value) {
  return WriteDocumentWith([&](const ContentWriter& write) -> util::Error {
    util::Error write_err;
    json::Writer w(json::Writer::Form::kIndented);
    w.SpillInto(size_t{1} << 20, [&](std::string_view piece) {
      if (!write_err) write_err = write(piece);
    });
    if (util::Error err = json::EncodeInto(w, value)) return err;
    if (write_err) return write_err;
    std::string rest = w.Take();
    rest += "\n";
    return write(rest);
  });
}

}  // namespace sdk

#endif  // QSR_SDK_DOCUMENT_H_
