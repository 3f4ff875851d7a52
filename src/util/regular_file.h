// Reading a whole file that must be a regular one, up to a size limit.
//
// Files that other programs leave for this one (the state document, the
// scanner's report and run summary) are read whole into memory. A path that
// names a device, a FIFO or a folder, even through symbolic links, is
// refused before anything is read: /dev/zero never ends and a FIFO without
// a writer blocks forever. A file larger than the limit is refused before
// anything is read when its size says so, and otherwise as soon as the limit
// is passed (a file that grows, or one that reports no size), so no more
// than the limit is ever held.
#ifndef QSR_UTIL_REGULAR_FILE_H_
#define QSR_UTIL_REGULAR_FILE_H_

#include <sys/types.h>

#include <cstddef>
#include <limits>
#include <string>

#include "util/error.h"

namespace util {

inline constexpr size_t kNoSizeLimit = std::numeric_limits<size_t>::max();

// Which file a reading found: its device and inode numbers.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Replaces *content with the whole file at `path`, which must be a regular
// file after following symbolic links and hold at most `limit` bytes. Errors
// read "read PATH: is a directory" for a folder, "open PATH: not a regular
// file" for anything else that is not a regular file (a device, a FIFO, a
// socket), "read PATH: the file is larger than LIMIT bytes" or "open PATH:
// <the platform's reason>"; on an error *content is left empty. When `read`
// is given, it is set to the identity of the file that was read.
Error ReadRegularFile(const std::string& path, size_t limit, std::string* content,
                      FileIdentity* read = nullptr);

// True when `err` came from ReadRegularFile refusing a file that is not a
// regular one or is too large, rather than from the platform.
bool IsRefusedFile(const Error& err);

}  // namespace util

#endif  // QSR_UTIL_REGULAR_FILE_H_
