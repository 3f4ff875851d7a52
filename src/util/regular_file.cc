// The file is opened without blocking (a FIFO would otherwise wait for a
// writer in open itself), checked with fstat on the descriptor so that
// nothing can be swapped in between the check and the read, and read in
// pieces up to one byte past the limit. A folder is named as such: that says
// what is wrong more plainly than "not a regular file", and it is what a
// plain read of a folder reports.
#include "util/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "util/file.h"
#include "util/format.h"

namespace util {
namespace {

const Error& NotRegular() {
  static const Error kErr = Error::New("not a regular file");
  return kErr;
}

const Error& TooLarge() {
  static const Error kErr = Error::New("too large");
  return kErr;
}

Error TooLargeError(const std::string& path, size_t limit) {
  return Error::WithCause(Sprintf("read %s: the file is larger than %d bytes", path, limit),
                          TooLarge());
}

}  // namespace

bool IsRefusedFile(const Error& err) { return err.Is(NotRegular()) || err.Is(TooLarge()); }

Error ReadRegularFile(const std::string& path, size_t limit, std::string* content,
                      FileIdentity* read) {
  content->clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int saved = errno;
    ::close(fd);
    return PathError("stat", path, saved);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Error::WithCause(PathError("read", path, EISDIR).message(), NotRegular());
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error::WithCause(Sprintf("open %s: not a regular file", path), NotRegular());
  }
  if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) > limit) {
    ::close(fd);
    return TooLargeError(path, limit);
  }
  std::string data;
  if (st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      return PathError("read", path, saved);
    }
    if (n == 0) break;
    if (static_cast<size_t>(n) > limit - data.size()) {
      ::close(fd);
      return TooLargeError(path, limit);
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (read) *read = FileIdentity{st.st_dev, st.st_ino};
  *content = std::move(data);
  return {};
}

}  // namespace util
