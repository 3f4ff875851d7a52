/*
 * Builds file error texts and reads whole files by handing the path to ReadRegularFile without a
 * size limit.
 */
#include "util/file.h"

#include <cerrno>
#include <cstring>

#include "util/format.h"
#include "util/regular_file.h"

namespace util {

Error PathError(const char* op, const std::string& path, int errnum) {
  std::string reason = std::strerror(errnum);
  // Only an ASCII capital is lowered: "Permission denied" becomes "permission denied".
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return Error::New(Sprintf("%s %s: %s", op, path, reason));
}

Error ReadFile(const std::string& path, std::string* content) {
  return ReadRegularFile(path, kNoSizeLimit, content);
}

}  // namespace util
