// ReplaceFile follows symbolic links itself (rename would replace the link),
// creates the temporary file with O_EXCL next to the real target so the
// rename stays within one file system, and lets open apply the creation mask
// for a new document. Every write, the sync and the close are checked before
// the rename, which is the only step that touches the original.
#include "sdk/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/file.h"
#include "util/format.h"

namespace sdk {
namespace {

std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Follows symbolic links from `path` to the file they finally name, which
// need not exist yet (a dangling link names the file to create).
util::Error ResolveLinks(const std::string& path, std::string* target) {
  std::string p = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *target = p;
      return {};
    }
    char buf[4096];
    ssize_t n = readlink(p.c_str(), buf, sizeof buf);
    if (n < 0) return util::PathError("readlink", path, errno);
    if (static_cast<size_t>(n) == sizeof buf) return util::PathError("readlink", path, ENAMETOOLONG);
    std::string link(buf, static_cast<size_t>(n));
    p = (!link.empty() && link[0] == '/') ? link : DirName(p) + "/" + link;
  }
  return util::PathError("open", path, ELOOP);
}

util::Error WriteAll(int fd, std::string_view content, const std::string& path) {
  while (!content.empty()) {
    ssize_t n = write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::PathError("write", path, errno);
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

util::Error ReplaceFile(const std::string& path, std::string_view content) {
  return ReplaceFileWith(path, [&](const ContentWriter& write) { return write(content); });
}

util::Error ReplaceFileWith(const std::string& path,
                            const std::function<util::Error(const ContentWriter&)>& produce) {
  std::string target;
  if (util::Error err = ResolveLinks(path, &target)) return err;

  struct stat st;
  bool exists = stat(target.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return util::PathError("stat", path, errno);
  if (exists && S_ISDIR(st.st_mode)) return util::PathError("open", path, EISDIR);

  size_t slash = target.find_last_of('/');
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = util::Sprintf("%s.%s.tmp-%d-%d", dir, base, static_cast<int>(getpid()), attempt);
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && (errno != EEXIST || attempt >= 100)) return util::PathError("open", path, errno);
  }

  auto fail = [&](util::Error err) {
    if (fd >= 0) close(fd);
    unlink(tmp.c_str());
    return err;
  };
  if (exists && fchmod(fd, st.st_mode & 0777) != 0) return fail(util::PathError("chmod", path, errno));
  ContentWriter write = [&](std::string_view piece) { return WriteAll(fd, piece, path); };
  if (util::Error err = produce(write)) return fail(err);
  if (fsync(fd) != 0) return fail(util::PathError("sync", path, errno));
  int closed = close(fd);
  fd = -1;
  if (closed != 0) return fail(util::PathError("close", path, errno));
  if (rename(tmp.c_str(), target.c_str()) != 0) return fail(util::PathError("rename", path, errno));
  return {};
}

}  // namespace sdk
