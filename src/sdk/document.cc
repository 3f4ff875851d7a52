#include "sdk/document.h"

#include "sdk/file_io.h"
#include "util/file.h"
#include "util/format.h"
#include "util/process.h"

namespace sdk {

std::string DocumentPath() {
  const auto& args = util::ProcessArgs();
  return args.empty() ? std::string() : args.back();
}

util::Error Load(DecodeTarget target) {
  std::string path = DocumentPath();
  std::string text;
  util::Error err = util::ReadFile(path, &text);
  if (!err) err = target.Decode(text);
  if (err) {
    return util::Errorf("An input json file was expected as the last argument of the adapter command, but failed to read file %q: %w", path, err);
  }
  return {};
}

util::Error WriteDocument(std::string_view text) { return ReplaceFile(DocumentPath(), text); }

util::Error WriteDocumentWith(const std::function<util::Error(const ContentWriter&)>& produce) {
  return ReplaceFileWith(DocumentPath(), produce);
}

}  // namespace sdk
