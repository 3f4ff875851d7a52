// Reading a whole file that must be a regular one, up to a size limit.
//
// Files that other programs leave for this one (the state document, the
// scanner's report and run summary) are read whole into memory. A path that
// names a device, a FIFO or a folder, even through symbolic links, is
// refused before anything is read: /dev/zero never ends and a FIFO without
// a writer blocks forever. A file larger than the limit is refused as soon
// as the limit is passed, so no more than the limit is ever held.
#ifndef QSR_UTIL_REGULAR_FILE_H_
#define QSR_UTIL_REGULAR_FILE_H_

#include <cstddef>
#include <limits>
#include <string>

#include "util/error.h"

namespace util {

inline constexpr size_t kNoSizeLimit = std::numeric_limits<size_t>::max();

// Replaces *content with the whole file at `path`, which must be a regular
// file after following symbolic links and hold at most `limit` bytes. Errors
// read "open PATH: not a regular file" ("read PATH: is a directory" for a
// folder), "read PATH: the file is larger than LIMIT bytes" or "open PATH:
// <the platform's reason>"; on an error *content is left empty.
Error ReadRegularFile(const std::string& path, size_t limit, std::string* content);

// True when `err` came from ReadRegularFile refusing a file that is not a
// regular one or is too large, rather than from the platform.
bool IsRefusedFile(const Error& err);

}  // namespace util

#endif  // QSR_UTIL_REGULAR_FILE_H_
