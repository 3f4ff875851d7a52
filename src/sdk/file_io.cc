// ReplaceFile follows symbolic links itself (rename would replace the link)
// and writes the new content beside the real target so the rename stays
// within one file system. Everything after that is done relative to a
// descriptor of the target's folder: the temporary file is made there, and
// the target's name is looked at there right before the rename.
//
// The content goes into an unnamed file (O_TMPFILE) that gets a name only
// once it is whole and synced, so a save killed while writing leaves nothing
// behind; where the file system has no unnamed files, a named one
// (".NAME.tmp-PID-N", made with O_EXCL) takes its place. A save holds an
// exclusive flock on its temporary file from the moment it has a name until
// it is renamed or removed, and the next save removes such a file only when
// it can take that lock at once: its owner is then gone, whatever PID
// namespace it ran in, since the lock dies with the process. The
// replacement is readable by no more users than the original at any
// moment: it starts as the owner's alone and then takes the original's
// owner, group and mode. Every write, the sync and the close are checked
// before the rename, which is the only step that touches the original.
#include "sdk/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "util/file.h"
#include "util/format.h"
#include "util/link_owner.h"

namespace sdk {
namespace {

std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

util::FileIdentity IdentityOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }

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

// Opens the folder of `target` (a path with its links followed) for use as
// the base of the *at calls; gives its descriptor.
util::Error OpenFolderOf(const std::string& path, const std::string& target, int* dir_fd) {
  *dir_fd = open(DirName(target).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (*dir_fd < 0) return util::PathError("open", path, errno);
  return {};
}

// Opens the folder that holds the file `path` names in the end; gives its
// descriptor and the file's name there.
util::Error LocateTarget(const std::string& path, int* dir_fd, std::string* name) {
  std::string target;
  if (util::Error err = ResolveLinks(path, &target)) return err;
  if (util::Error err = OpenFolderOf(path, target, dir_fd)) return err;
  *name = BaseName(target);
  return {};
}

// True when `name` in the folder `dir_fd` is the regular file `file` itself,
// not a link to it; *st is then its status.
bool IsFileAt(int dir_fd, const char* name, const util::FileIdentity& file, struct stat* st) {
  struct stat here;
  if (fstatat(dir_fd, name, &here, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(here.st_mode) ||
      !(IdentityOf(here) == file)) {
    return false;
  }
  if (st) *st = here;
  return true;
}

// IsFileAt, and `path` with its links followed reaches that same file.
bool StillNames(const std::string& path, int dir_fd, const std::string& name,
                const util::FileIdentity& file, struct stat* st) {
  if (!IsFileAt(dir_fd, name.c_str(), file, st)) return false;
  struct stat via;
  return stat(path.c_str(), &via) == 0 && IdentityOf(via) == file;
}

util::Error NoLongerTheFile(const std::string& path) {
  return util::Error::New(
      util::Sprintf("save %s: the path no longer names the file the document was read from", path));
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

int LockExclusive(int fd, int how) {
  int rc;
  do {
    rc = flock(fd, how);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// True when `name` is exactly ".BASE.tmp-PID-N", PID and N decimal digits.
bool IsTemporaryName(std::string_view name, const std::string& base) {
  const std::string prefix = "." + base + ".tmp-";
  if (name.substr(0, prefix.size()) != prefix) return false;
  std::string_view rest = name.substr(prefix.size());
  size_t dash = rest.find('-');
  return dash != std::string_view::npos && AllDigits(rest.substr(0, dash)) &&
         AllDigits(rest.substr(dash + 1));
}

// Removes the temporary copies of `base` in the folder `dir_fd` that no save
// holds any more: a save killed between naming its copy and the rename
// leaves one behind, holding the whole document. Only files of the exact
// name pattern are looked at, only this user's, and only one whose lock can
// be taken at once is removed; a name that another file took in the
// meantime is left alone.
void RemoveStaleTemporaries(int dir_fd, const std::string& base) {
  int list_fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return;
  DIR* d = fdopendir(list_fd);
  if (!d) {
    close(list_fd);
    return;
  }
  while (struct dirent* ent = readdir(d)) {
    if (!IsTemporaryName(ent->d_name, base)) continue;
    struct stat st;
    if (fstatat(dir_fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != geteuid()) {
      continue;
    }
    int fd = openat(dir_fd, ent->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) fd = openat(dir_fd, ent->d_name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held;
    if (LockExclusive(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 &&
        IsFileAt(dir_fd, ent->d_name, IdentityOf(held), nullptr)) {
      unlinkat(dir_fd, ent->d_name, 0);
    }
    close(fd);
  }
  closedir(d);
}

// The replacement while it is written: its descriptor, and its name in the
// folder once it has one. A named one is locked (see the top of this file)
// and is removed again unless it was renamed over the target.
class Temporary {
 public:
  Temporary(const std::string& path, int dir_fd, const std::string& base)
      : path_(path), dir_fd_(dir_fd), base_(base) {}
  ~Temporary() {
    if (!name_.empty()) unlinkat(dir_fd_, name_.c_str(), 0);
    if (fd_ >= 0) close(fd_);
    if (lock_fd_ >= 0) close(lock_fd_);
  }
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;

  int fd() const { return fd_; }

  // Opens an unnamed file in the folder; false where the file system has none.
  bool OpenUnnamed(mode_t mode) {
    fd_ = openat(dir_fd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (fd_ < 0) return false;
    // Nobody else can reach the file yet, so this never waits; the name it
    // gets later then appears already locked. Where the file system has no
    // locks, no cleanup can take one either, so the file is safe unlocked.
    (void)LockExclusive(fd_, LOCK_EX);
    unnamed_ = true;
    return true;
  }

  // Creates a named file, locked before it is used.
  util::Error OpenNamed(mode_t mode) {
    for (int attempt = 0; attempt <= 100; ++attempt) {
      std::string name = NameFor(attempt);
      int fd = openat(dir_fd_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        return util::PathError("open", path_, errno);
      }
      // Another save's cleanup may have taken the lock of the fresh file
      // and removed it before this one could: then try the next name. (A
      // file system without locks leaves it unlocked, and safe, as above.)
      (void)LockExclusive(fd, LOCK_EX);
      struct stat st;
      if (fstat(fd, &st) != 0 || !IsFileAt(dir_fd_, name.c_str(), IdentityOf(st), nullptr)) {
        close(fd);
        continue;
      }
      fd_ = fd;
      name_ = std::move(name);
      return {};
    }
    return util::PathError("open", path_, EEXIST);
  }

  // Gives an unnamed file (written whole) a name, through /proc where the
  // process may not link by descriptor. Where neither works, the content is
  // copied into a named file instead, which takes the unnamed one's place.
  util::Error Name() {
    if (!unnamed_) return {};
    std::string proc = util::Sprintf("/proc/self/fd/%d", fd_);
    for (int attempt = 0; attempt <= 100; ++attempt) {
      std::string name = NameFor(attempt);
      if (linkat(AT_FDCWD, proc.c_str(), dir_fd_, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
          (errno != EEXIST && linkat(fd_, "", dir_fd_, name.c_str(), AT_EMPTY_PATH) == 0)) {
        name_ = std::move(name);
        unnamed_ = false;
        return {};
      }
      if (errno != EEXIST) break;
    }
    return CopyIntoNamed();
  }

  // Closes the file, checking the close as every write was checked, while
  // a second descriptor keeps the lock until the rename.
  util::Error Close() {
    lock_fd_ = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (lock_fd_ < 0) return util::PathError("close", path_, errno);
    int closed = close(fd_);
    fd_ = -1;
    if (closed != 0) return util::PathError("close", path_, errno);
    return {};
  }

  // Renames the closed file over `target` in the folder; *written is then
  // the identity of the new file.
  util::Error RenameOver(const std::string& target, util::FileIdentity* written) {
    struct stat st;
    if (fstat(lock_fd_, &st) != 0) return util::PathError("stat", path_, errno);
    if (renameat(dir_fd_, name_.c_str(), dir_fd_, target.c_str()) != 0) {
      return util::PathError("rename", path_, errno);
    }
    name_.clear();
    *written = IdentityOf(st);
    return {};
  }

 private:
  // This process's name for attempt `attempt`: ".BASE.tmp-PID-N".
  std::string NameFor(int attempt) const {
    return util::Sprintf(".%s.tmp-%d-%d", base_, static_cast<int>(getpid()), attempt);
  }

  util::Error CopyIntoNamed() {
    struct stat st;
    if (fstat(fd_, &st) != 0) return util::PathError("stat", path_, errno);
    int unnamed = fd_;
    fd_ = -1;
    unnamed_ = false;
    util::Error err = OpenNamed(0600);
    // Best effort: a program that may not give files away keeps the copy its own.
    if (!err && fchown(fd_, st.st_uid, st.st_gid) != 0) {
    }
    if (!err && fchmod(fd_, st.st_mode & 0777) != 0) err = util::PathError("chmod", path_, errno);
    char buf[65536];
    for (off_t at = 0; !err;) {
      ssize_t n = pread(unnamed, buf, sizeof buf, at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = util::PathError("read", path_, errno);
      if (n <= 0) break;
      err = WriteAll(fd_, std::string_view(buf, static_cast<size_t>(n)), path_);
      at += n;
    }
    if (!err && fsync(fd_) != 0) err = util::PathError("sync", path_, errno);
    close(unnamed);
    return err;
  }

  std::string path_;
  int dir_fd_;
  std::string base_;
  int fd_ = -1;
  int lock_fd_ = -1;
  bool unnamed_ = false;
  std::string name_;
};

// Writes the replacement of `name` in the folder `dir_fd` and renames it
// over that name. `existing` is the status of the file there now, or null
// when there is none; with `expected`, that file must still be there, under
// `path` too, right before the rename.
util::Error Replace(const std::string& path, int dir_fd, const std::string& name,
                    const struct stat* existing, const util::FileIdentity* expected,
                    const ContentProducer& produce, util::FileIdentity* written) {
  RemoveStaleTemporaries(dir_fd, name);

  // Unnamed until it is whole, where the file system allows it; a new
  // document's file is made under the creation mask, a replacement starts
  // readable by its owner only and gets the original's mode next.
  mode_t create_mode = existing ? 0600 : 0666;
  Temporary tmp(path, dir_fd, name);
  if (!tmp.OpenUnnamed(create_mode)) {
    if (util::Error err = tmp.OpenNamed(create_mode)) return err;
  }
  if (existing) {
    const struct stat& st = *existing;
    // Run as root on another user's document, the replacement stays that
    // user's; a program that may not give files away keeps at least the
    // group when it may, and otherwise owns the replacement as before.
    if ((st.st_uid != geteuid() || st.st_gid != getegid()) &&
        fchown(tmp.fd(), st.st_uid, st.st_gid) != 0) {
      if (fchown(tmp.fd(), static_cast<uid_t>(-1), st.st_gid) != 0) {
      }
    }
    if (fchmod(tmp.fd(), st.st_mode & 0777) != 0) return util::PathError("chmod", path, errno);
  }
  int fd = tmp.fd();
  ContentWriter write = [&](std::string_view piece) { return WriteAll(fd, piece, path); };
  if (util::Error err = produce(write)) return err;
  if (fsync(tmp.fd()) != 0) return util::PathError("sync", path, errno);
  if (util::Error err = tmp.Name()) return err;
  if (util::Error err = tmp.Close()) return err;
  if (expected && !StillNames(path, dir_fd, name, *expected, nullptr)) {
    return NoLongerTheFile(path);
  }
  return tmp.RenameOver(name, written);
}

}  // namespace

OriginalFile::OriginalFile(const std::string& path, const util::FileIdentity& read)
    : path_(path), file_(read) {
  if (LocateTarget(path, &dir_fd_, &name_)) dir_fd_ = -1;
}

OriginalFile::~OriginalFile() {
  if (dir_fd_ >= 0) close(dir_fd_);
}

OriginalFile::OriginalFile(OriginalFile&& other) noexcept
    : path_(std::move(other.path_)),
      file_(other.file_),
      dir_fd_(std::exchange(other.dir_fd_, -1)),
      name_(std::move(other.name_)) {}

OriginalFile& OriginalFile::operator=(OriginalFile&& other) noexcept {
  if (this != &other) {
    if (dir_fd_ >= 0) close(dir_fd_);
    path_ = std::move(other.path_);
    file_ = other.file_;
    dir_fd_ = std::exchange(other.dir_fd_, -1);
    name_ = std::move(other.name_);
  }
  return *this;
}

util::Error ReplaceFile(const std::string& path, std::string_view content) {
  return ReplaceFileWith(path, [&](const ContentWriter& write) { return write(content); });
}

util::Error ReplaceFileWith(const std::string& path, const ContentProducer& produce) {
  if (util::Error err = util::CheckLinkOwners("save", path)) return err;
  std::string target;
  if (util::Error err = ResolveLinks(path, &target)) return err;

  struct stat st;
  bool exists = stat(target.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return util::PathError("stat", path, errno);
  if (exists && S_ISDIR(st.st_mode)) return util::PathError("open", path, EISDIR);

  int dir_fd = -1;
  if (util::Error err = OpenFolderOf(path, target, &dir_fd)) return err;
  util::FileIdentity written;
  util::Error err =
      Replace(path, dir_fd, BaseName(target), exists ? &st : nullptr, nullptr, produce, &written);
  close(dir_fd);
  return err;
}

util::Error ReplaceOriginalWith(OriginalFile* original, const ContentProducer& produce) {
  const std::string& path = original->path_;
  if (util::Error err = util::CheckLinkOwners("save", path)) return err;
  if (original->dir_fd_ < 0) {
    if (util::Error err = LocateTarget(path, &original->dir_fd_, &original->name_)) {
      original->dir_fd_ = -1;
      return err;
    }
  }
  struct stat st;
  if (!StillNames(path, original->dir_fd_, original->name_, original->file_, &st)) {
    return NoLongerTheFile(path);
  }
  util::FileIdentity written;
  util::Error err =
      Replace(path, original->dir_fd_, original->name_, &st, &original->file_, produce, &written);
  if (!err) original->file_ = written;
  return err;
}

}  // namespace sdk
