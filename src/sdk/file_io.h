// Safe whole-file replacement for the state document (util/file.h reads).
//
// Errors carry the operation, the path and the platform's reason, as in
// "open /x/y.json: permission denied".
#ifndef QSR_SDK_FILE_IO_H_
#define QSR_SDK_FILE_IO_H_

#include <functional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace sdk {

// Replaces the file at `path` with `content` so that a reader sees either the
// old file or the new one, never a part: the bytes go to a temporary file in
// the same folder, which is synced, closed and renamed over the target. The
// target keeps its permission bits, and its owner and group where the
// process may set them (as root); a missing one is created with 0666 less
// the process's file-creation mask. A save killed part way leaves no
// partial copy that a later save does not remove. When `path` is a symbolic link, the file
// it points to is replaced and the link stays. On failure the temporary file
// is removed and the original is left as it was.
util::Error ReplaceFile(const std::string& path, std::string_view content);

// Appends bytes to the file being written.
using ContentWriter = std::function<util::Error(std::string_view)>;

// ReplaceFile with the content made while it is written: `produce` is called
// once, with a ContentWriter for the temporary file. An error from
// `produce` (its own or one it got from the writer) ends the replacement as
// a failed write does: the temporary file is removed, the original is left
// as it was, and that error is returned.
util::Error ReplaceFileWith(const std::string& path,
                            const std::function<util::Error(const ContentWriter&)>& produce);

}  // namespace sdk

#endif  // QSR_SDK_FILE_IO_H_
