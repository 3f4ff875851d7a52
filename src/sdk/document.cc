#include "sdk/document.h"

#include <memory>

#include "sdk/file_io.h"
#include "util/file.h"
#include "util/format.h"
#include "util/link_owner.h"
#include "util/process.h"
#include "util/regular_file.h"

namespace sdk {

std::string DocumentPath() {
  const auto& args = util::ProcessArgs();
  return args.empty() ? std::string() : args.back();
}

namespace {

// The file the document was last read from; empty before the first reading
// and after a failed one.
OriginalFile& LastRead() {
  static OriginalFile file;
  return file;
}

// Reads the document at `path` when every symbolic link on the way may be
// followed to it (util/link_owner.h): the links are judged before the file
// is opened, and again after it was read, when the file read must be the
// one they lead to, so a link pointed elsewhere meanwhile cannot slip
// another file in.
util::Error ReadThroughAllowedLinks(const std::string& path, std::string* text,
                                    util::FileIdentity* read) {
  if (util::Error err = util::CheckLinkOwners("open", path)) return err;
  if (util::Error err = util::ReadRegularFile(path, kMaxDocumentBytes, text, read)) return err;
  util::FileIdentity reached;
  util::Error err = util::CheckLinkOwners("open", path, &reached);
  if (!err && !(reached == *read)) {
    err = util::Error::New(
        util::Sprintf("open %s: the path came to name another file while it was read", path));
  }
  if (err) text->clear();
  return err;
}

// Reads the whole document at `path` and remembers the file it came from.
util::Error ReadDocument(const std::string& path, std::string* text) {
  util::FileIdentity read;
  util::Error err = ReadThroughAllowedLinks(path, text, &read);
  LastRead() = err ? OriginalFile() : OriginalFile(path, read);
  return err;
}

util::Error DecodeDocument(const std::string& path, const util::Error& read_err,
                           const std::string& text, const DecodeTarget& target) {
  // A read error takes precedence and skips decoding; both kinds of failure get the same message
  // around their cause.
  util::Error err = read_err;
  if (!err) err = target.Decode(text);
  if (err) {
    return util::Errorf(
        "An input json file was expected as the last argument of the adapter command, but failed "
        "to read file %q: %w",
        path, err);
  }
  return {};
}

}  // namespace

util::Error Load(DecodeTarget target) {
  std::string path = DocumentPath();
  std::string text;
  util::Error err = ReadDocument(path, &text);
  return DecodeDocument(path, err, text, target);
}

std::function<util::Error(DecodeTarget)> LoadOnce() {
  struct Read {
    int uses = 0;
    std::string path, text;
    util::Error err;
  };
  // Shared by the copies of the returned function (std::function copies its
  // callable), which must all see the one read.
  auto read = std::make_shared<Read>();
  return [read](DecodeTarget target) {
    if (read->uses == 0) {
      read->path = DocumentPath();
      read->err = ReadDocument(read->path, &read->text);
    }
    util::Error err = DecodeDocument(read->path, read->err, read->text, target);
    // Failed readings count as well. The reset sets the count back to 0, so a third call reads the
    // file anew; `err` is a separate local and survives it.
    if (++read->uses == 2) *read = Read{};
    return err;
  };
}

util::Error WriteDocument(std::string_view text) {
  return WriteDocumentWith([&](const ContentWriter& write) { return write(text); });
}

util::Error WriteDocumentWith(const ContentProducer& produce) {
  std::string path = DocumentPath();
  OriginalFile& original = LastRead();
  // The paths are compared as text. The check for empty keeps an unset record from matching an
  // empty document path.
  if (!original.path().empty() && original.path() == path) {
    return ReplaceOriginalWith(&original, produce);
  }
  return ReplaceFileWith(path, produce);
}

}  // namespace sdk
