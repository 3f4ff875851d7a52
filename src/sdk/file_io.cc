// ReplaceFile follows symbolic links itself (rename would replace the link)
// and writes the new content beside the real target so the rename stays
// within one file system. The content goes into an unnamed file (O_TMPFILE)
// that gets a name only once it is whole and synced, so a save killed while
// writing leaves nothing behind; where the file system has no unnamed
// files, a named one (".NAME.tmp-PID-N", made with O_EXCL) takes its place,
// and any such file of a process that no longer runs is removed by the next
// save. The replacement is readable by no more users than the original at
// any moment: it starts as the owner's alone and then takes the original's
// owner, group and mode. Every write, the sync and the close are checked
// before the rename, which is the only step that touches the original.
#include "sdk/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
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
    if (static_cast<size_t>(n) == sizeof buf)
      return util::PathError("readlink", path, ENAMETOOLONG);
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

// The name of a temporary copy of `base` in `dir` made by this process.
std::string TemporaryName(const std::string& dir, const std::string& base, int attempt) {
  return util::Sprintf("%s.%s.tmp-%d-%d", dir, base, static_cast<int>(getpid()), attempt);
}

// Removes the temporary copies of `base` in `dir` (".BASE.tmp-PID-N") whose
// process no longer runs: a save killed between naming its copy and the
// rename leaves one behind, holding the whole document.
void RemoveStaleTemporaries(const std::string& dir, const std::string& base) {
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return;
  const std::string prefix = "." + base + ".tmp-";
  while (struct dirent* ent = readdir(d)) {
    std::string_view name = ent->d_name;
    if (name.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest = name.substr(prefix.size());
    size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string_view::npos) continue;
    long pid = 0;
    bool digits = true;
    for (char c : rest.substr(0, dash)) {
      if (c < '0' || c > '9' || pid > 1'000'000'000) {
        digits = false;
        break;
      }
      pid = pid * 10 + (c - '0');
    }
    if (!digits || pid <= 0 || pid == getpid()) continue;
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    std::string full = dir + std::string(name);
    struct stat st;
    if (lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) unlink(full.c_str());
  }
  closedir(d);
}

// Gives the unnamed file `fd` (written whole) a temporary name in `dir`,
// through /proc where the process may not link by descriptor. Where neither
// works, the content is copied into a named temporary file instead, which
// then replaces `fd`.
util::Error LinkUnnamed(int& fd, const std::string& dir, const std::string& base,
                        const std::string& path, std::string* tmp) {
  std::string proc = util::Sprintf("/proc/self/fd/%d", fd);
  for (int attempt = 0; attempt <= 100; ++attempt) {
    std::string name = TemporaryName(dir, base, attempt);
    if (linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
        (errno != EEXIST && linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0)) {
      *tmp = std::move(name);
      return {};
    }
    if (errno != EEXIST) break;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) return util::PathError("stat", path, errno);
  int copy = -1;
  for (int attempt = 0; copy < 0; ++attempt) {
    *tmp = TemporaryName(dir, base, attempt);
    copy = open(tmp->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (copy < 0 && (errno != EEXIST || attempt >= 100)) {
      tmp->clear();
      return util::PathError("open", path, errno);
    }
  }
  // Best effort: a program that may not give files away keeps the copy its own.
  if (fchown(copy, st.st_uid, st.st_gid) != 0) {
  }
  util::Error err;
  if (fchmod(copy, st.st_mode & 0777) != 0) err = util::PathError("chmod", path, errno);
  char buf[65536];
  for (off_t at = 0; !err;) {
    ssize_t n = pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = util::PathError("read", path, errno);
    if (n <= 0) break;
    err = WriteAll(copy, std::string_view(buf, static_cast<size_t>(n)), path);
    at += n;
  }
  if (!err && fsync(copy) != 0) err = util::PathError("sync", path, errno);
  close(fd);
  fd = copy;
  return err;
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
  RemoveStaleTemporaries(dir, base);

  // Unnamed until it is whole, where the file system allows it; a new
  // document's file is made under the creation mask, a replacement starts
  // readable by its owner only and gets the original's mode next.
  mode_t create_mode = exists ? 0600 : 0666;
  std::string tmp;
  int fd = open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, create_mode);
  bool unnamed = fd >= 0;
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = TemporaryName(dir, base, attempt);
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
    if (fd < 0 && (errno != EEXIST || attempt >= 100)) return util::PathError("open", path, errno);
  }

  auto fail = [&](util::Error err) {
    if (fd >= 0) close(fd);
    if (!tmp.empty()) unlink(tmp.c_str());
    return err;
  };
  if (exists) {
    // Run as root on another user's document, the replacement stays that
    // user's; a program that may not give files away keeps at least the
    // group when it may, and otherwise owns the replacement as before.
    if ((st.st_uid != geteuid() || st.st_gid != getegid()) &&
        fchown(fd, st.st_uid, st.st_gid) != 0) {
      if (fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0) {
      }
    }
    if (fchmod(fd, st.st_mode & 0777) != 0) return fail(util::PathError("chmod", path, errno));
  }
  ContentWriter write = [&](std::string_view piece) { return WriteAll(fd, piece, path); };
  if (util::Error err = produce(write)) return fail(err);
  if (fsync(fd) != 0) return fail(util::PathError("sync", path, errno));
  if (unnamed) {
    if (util::Error err = LinkUnnamed(fd, dir, base, path, &tmp)) return fail(err);
  }
  int closed = close(fd);
  fd = -1;
  if (closed != 0) return fail(util::PathError("close", path, errno));
  if (rename(tmp.c_str(), target.c_str()) != 0) return fail(util::PathError("rename", path, errno));
  return {};
}

}  // namespace sdk
