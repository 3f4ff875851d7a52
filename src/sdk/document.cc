#include "sdk/document.h"

#include <memory>

#include "sdk/file_io.h"
#include "util/file.h"
#include "util/format.h"
#include "util/process.h"

namespace sdk {

std::string DocumentPath() {
  const auto& args = util::ProcessArgs();
  return args.empty() ? std::string() : args.back();
}

namespace {

util::Error DecodeDocument(const std::string& path, const util::Error& read_err,
                           const std::string& text, const DecodeTarget& target) {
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
  util::Error err = util::ReadFile(path, &text);
  return DecodeDocument(path, err, text, target);
}

std::function<util::Error(DecodeTarget)> LoadOnce() {
  struct Read {
    int uses = 0;
    std::string path, text;
    util::Error err;
  };
  auto read = std::make_shared<Read>();
  return [read](DecodeTarget target) {
    if (read->uses == 0) {
      read->path = DocumentPath();
      read->err = util::ReadFile(read->path, &read->text);
    }
    util::Error err = DecodeDocument(read->path, read->err, read->text, target);
    if (++read->uses == 2) *read = Read{};
    return err;
  };
}

util::Error WriteDocument(std::string_view text) { return ReplaceFile(DocumentPath(), text); }

util::Error WriteDocumentWith(const std::function<util::Error(const ContentWriter&)>& produce) {
  return ReplaceFileWith(DocumentPath(), produce);
}

}  // namespace sdk
