// The walk keeps the part of the path resolved so far, free of links, and a
// stack of the elements still to walk. A link's text is put on top of the
// stack (an absolute one starts again at "/"), so a chain and a link inside
// a link's text are met and judged like any other; ".." then goes up from
// where the link led, as in the kernel. Each link is judged by lstat (its
// own owner) against stat (what it leads to in the end, through the rest of
// the chain). A link that leads nowhere yet is kept until the walk stops at
// the missing element, and judged by the folder it stopped in.
#include "util/link_owner.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "util/format.h"

namespace util {
namespace {

// As many links as the kernel follows on one path.
constexpr int kMaxLinks = 40;

std::string OwnerName(uid_t uid) {
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr &&
      found->pw_name != nullptr && found->pw_name[0] != '\0') {
    return Sprintf("%s (uid %d)", found->pw_name, uid);
  }
  return Sprintf("uid %d", uid);
}

// A link met on the walk whose target does not exist (yet).
struct Dangling {
  std::string link;
  uid_t owner;
};

struct Walk {
  std::string at;                 // resolved so far, no links in it; "" is the working folder
  std::vector<std::string> todo;  // elements still to walk, the next one last
  std::vector<Dangling> dangling;
  int links = 0;
};

void PushElements(std::string_view text, std::vector<std::string>* todo) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    if (slash > start) parts.emplace_back(text.substr(start, slash - start));
    start = slash + 1;
  }
  todo->insert(todo->end(), parts.rbegin(), parts.rend());
}

std::string Child(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir == "/") return "/" + name;
  return dir + "/" + name;
}

// The folder above `dir`, which holds no links, so this is plain text work.
std::string Parent(const std::string& dir) {
  if (dir == "/") return dir;
  if (dir.empty()) return "..";
  size_t slash = dir.find_last_of('/');
  std::string_view last =
      slash == std::string::npos ? std::string_view(dir) : std::string_view(dir).substr(slash + 1);
  if (last == "..") return dir + "/..";
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return dir.substr(0, slash);
}

bool Allowed(uid_t link_owner, uid_t target_owner) {
  return link_owner == target_owner || target_owner == geteuid();
}

Error Refused(const char* op, const std::string& path, const std::string& link, uid_t link_owner,
              const char* what, uid_t target_owner) {
  return Error::New(Sprintf(
      "%s %s: the symbolic link %s is owned by %s but leads to %s owned by %s; a link is followed "
      "only to what its own owner or the user running this program owns",
      op, path, link, OwnerName(link_owner), what, OwnerName(target_owner)));
}

// Judges the link at `link` (whose status is `own`) and puts its text on
// the walk. Sets *stop when the walk cannot go on.
Error FollowLink(const char* op, const std::string& path, const std::string& link,
                 const struct stat& own, Walk* walk, bool* stop) {
  struct stat target;
  if (stat(link.c_str(), &target) == 0) {
    if (!Allowed(own.st_uid, target.st_uid)) {
      return Refused(op, path, link, own.st_uid, S_ISDIR(target.st_mode) ? "a folder" : "a file",
                     target.st_uid);
    }
  } else if (errno == ENOENT) {
    walk->dangling.push_back({link, own.st_uid});
  }
  char buf[4096];
  ssize_t n = readlink(link.c_str(), buf, sizeof buf);
  if (n < 0 || static_cast<size_t>(n) == sizeof buf || ++walk->links > kMaxLinks) {
    *stop = true;
    return {};
  }
  std::string_view text(buf, static_cast<size_t>(n));
  if (!text.empty() && text[0] == '/') walk->at = "/";
  PushElements(text, &walk->todo);
  return {};
}

// The walk stopped at a missing element in the folder walk.at: the links
// that led there are judged by that folder, where the file would be made.
Error JudgeDangling(const char* op, const std::string& path, const Walk& walk) {
  if (walk.dangling.empty()) return {};
  struct stat folder;
  if (lstat(walk.at.empty() ? "." : walk.at.c_str(), &folder) != 0) return {};
  for (const Dangling& d : walk.dangling) {
    if (!Allowed(d.owner, folder.st_uid)) {
      return Refused(op, path, d.link, d.owner, "a file yet to be made in a folder", folder.st_uid);
    }
  }
  return {};
}

}  // namespace

Error CheckLinkOwners(const char* op, const std::string& path, FileIdentity* reached) {
  if (reached) *reached = FileIdentity{};
  Walk walk;
  if (!path.empty() && path[0] == '/') walk.at = "/";
  PushElements(path, &walk.todo);
  while (!walk.todo.empty()) {
    std::string name = std::move(walk.todo.back());
    walk.todo.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      walk.at = Parent(walk.at);
      continue;
    }
    std::string next = Child(walk.at, name);
    struct stat st;
    if (lstat(next.c_str(), &st) != 0) {
      return errno == ENOENT ? JudgeDangling(op, path, walk) : Error();
    }
    if (!S_ISLNK(st.st_mode)) {
      walk.at = std::move(next);
      continue;
    }
    bool stop = false;
    if (Error err = FollowLink(op, path, next, st, &walk, &stop)) return err;
    if (stop) return {};
  }
  struct stat end;
  if (reached && lstat(walk.at.empty() ? "." : walk.at.c_str(), &end) == 0) {
    *reached = FileIdentity{end.st_dev, end.st_ino};
  }
  return {};
}

}  // namespace util
