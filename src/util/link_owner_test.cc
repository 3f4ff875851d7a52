/*
 * Exercises CheckLinkOwners on real links, files and folders laid out on disk with chosen owners.
 * One table drives the ownership cases: a lambda builds the entries in a fresh Tree, the check
 * runs on one path in it, and both the error text and the identity reached are compared. These
 * cases count root as the runner, so they are skipped for anyone else. A second test takes paths
 * whose walk cannot finish and expects no error from them.
 */
#include "util/link_owner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace util {
namespace {

// The expected tails spell out these users as OwnerName looks them up, so the user database must
// name 0 "root" and 65534 "nobody" and have no entry for 4242.
constexpr uid_t kRoot = 0;
constexpr uid_t kNobody = 65534;
constexpr uid_t kStranger = 4242;  // a user without a name here

// Builds links, files and folders of given owners in a temporary folder.
class Tree {
 public:
  std::string Path(const std::string& name) const { return dir_.Join(name); }
  // The helpers return void because ASSERT_ needs that; a failed one leaves the helper but not the
  // test that called it.
  void File(const std::string& name, uid_t owner) const {
    std::string p = dir_.WriteFile(name, "{}");
    ASSERT_EQ(lchown(p.c_str(), owner, owner), 0) << p;
  }
  // Just the last folder of `name` changes hands: in "home/nobody" the folder "home" is not given
  // to `owner`.
  void Folder(const std::string& name, uid_t owner) const {
    std::string p = dir_.MakeDir(name);
    ASSERT_EQ(lchown(p.c_str(), owner, owner), 0) << p;
  }
  // `target` becomes the link's text unchanged, so a relative one counts from the folder holding
  // the link.
  void Link(const std::string& name, const std::string& target, uid_t owner) const {
    std::string p = Path(name);
    ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0) << p;
    // lchown changes the link itself; chown would follow it and alter the target's owner, or fail
    // on a dangling link.
    ASSERT_EQ(lchown(p.c_str(), owner, owner), 0) << p;
  }

 private:
  testsupport::TempDir dir_;
};

// stat follows links, so this is the identity of what the path leads to in the end, found by the
// kernel and not by the walk under test.
FileIdentity IdentityOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return {st.st_dev, st.st_ino};
}

// Each case lays out a few entries and checks one path, given relative to
// the temporary folder. A refused case names the link refused (relative
// too) and the tail of the message after it; an allowed one reaches the
// file that stat reaches through the same path.
TEST(CheckLinkOwners, FollowsOnlyLinksToTheirOwnersOrTheRunnersFiles) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can make files of other users";
  struct Case {
    const char* name;
    std::function<void(const Tree&)> lay;
    const char* path;
    const char* refused_link;  // null: allowed
    const char* tail = "";
  } cases[] = {
      {"the runner's link to the runner's file",
       [](const Tree& t) {
         t.File("real.json", kRoot);
         t.Link("state.json", "real.json", kRoot);
       },
       "state.json", nullptr},
      {"another user's link to the runner's file",
       [](const Tree& t) {
         t.File("real.json", kRoot);
         // The owners differ (65534 and 0), but the target belongs to the effective user, which is
         // enough.
         t.Link("state.json", "real.json", kNobody);
       },
       "state.json", nullptr},
      {"another user's link to that user's file",
       [](const Tree& t) {
         t.File("package.json", kNobody);
         t.Link("state.json", "package.json", kNobody);
       },
       "state.json", nullptr},
      {"the runner's link to another user's file",
       [](const Tree& t) {
         t.File("package.json", kNobody);
         t.Link("state.json", "package.json", kRoot);
       },
       "state.json", "state.json",
       " is owned by root (uid 0) but leads to a file owned by nobody (uid 65534)"},
      {"another user's link to a third user's file",
       [](const Tree& t) {
         t.File("package.json", kStranger);
         t.Link("state.json", "package.json", kNobody);
       },
       "state.json", "state.json",
       " is owned by nobody (uid 65534) but leads to a file owned by uid 4242"},
      {"the runner's link to another user's folder, in the middle of the path",
       [](const Tree& t) {
         t.Folder("home/nobody", kNobody);
         // The file is the runner's own, so the refusal can come only from the folder that "work"
         // leads to.
         t.File("home/nobody/state.json", kRoot);
         t.Link("work", "home/nobody", kRoot);
       },
       "work/state.json", "work",
       " is owned by root (uid 0) but leads to a folder owned by nobody (uid 65534)"},
      {"a folder's owner's link to it, in the middle of the path",
       [](const Tree& t) {
         t.Folder("home/nobody", kNobody);
         t.File("home/nobody/state.json", kNobody);
         t.Link("work", "home/nobody", kNobody);
       },
       "work/state.json", nullptr},
      {"a chain of the runner's links to another user's file",
       [](const Tree& t) {
         t.File("c.json", kNobody);
         t.Link("b.json", "c.json", kRoot);
         // stat on a.json goes through b.json to c.json, so the first link is already judged by
         // nobody's file and is the one named.
         t.Link("a.json", "b.json", kRoot);
       },
       "a.json", "a.json",
       " is owned by root (uid 0) but leads to a file owned by nobody (uid 65534)"},
      {"a chain whose second link is the runner's and its end another user's",
       [](const Tree& t) {
         t.File("c.json", kNobody);
         t.Link("b.json", "c.json", kRoot);
         // a.json passes, as it and the end of the chain are both nobody's; the walk then meets
         // b.json, where 0 against 65534 is refused.
         t.Link("a.json", "b.json", kNobody);
       },
       "a.json", "b.json",
       " is owned by root (uid 0) but leads to a file owned by nobody (uid 65534)"},
      {"a chain of one user's links to that user's file",
       [](const Tree& t) {
         t.File("c.json", kNobody);
         t.Link("b.json", "c.json", kNobody);
         t.Link("a.json", "b.json", kNobody);
       },
       "a.json", nullptr},
      {"a link met in another link's text",
       [](const Tree& t) {
         t.Folder("home/nobody", kNobody);
         t.File("home/nobody/real.json", kRoot);
         t.Link("work", "home/nobody", kRoot);
         // state.json itself passes, since it ends at root's real.json. Its absolute text restarts
         // the walk at "/", which then meets "work" and refuses it.
         t.Link("state.json", t.Path("work/real.json"), kRoot);
       },
       "state.json", "work",
       " is owned by root (uid 0) but leads to a folder owned by nobody (uid 65534)"},
      {"\"..\" after a link goes up from where the link led",
       [](const Tree& t) {
         t.Folder("x/y", kRoot);
         t.File("x/state.json", kRoot);
         // A decoy: dropping "up/.." as plain text would land here, while the walk goes to x/y, up
         // to x, and on to x/state.json. No link leads to the decoy, so its owner refuses nothing;
         // the comparison of identities tells the two files apart.
         t.File("state.json", kNobody);
         t.Link("up", "x/y", kRoot);
       },
       "up/../state.json", nullptr},
      {"a dangling link into another user's folder",
       [](const Tree& t) {
         t.Folder("home/nobody", kNobody);
         // stat fails with ENOENT here, so the link is set aside until the walk stops at new.json,
         // and is then judged by the owner of home/nobody.
         t.Link("state.json", "home/nobody/new.json", kRoot);
       },
       "state.json", "state.json",
       " is owned by root (uid 0) but leads to a file yet to be made in a folder owned by nobody "
       "(uid 65534)"},
      {"a dangling link of the folder's owner",
       [](const Tree& t) {
         t.Folder("home/nobody", kNobody);
         t.Link("state.json", "home/nobody/new.json", kNobody);
       },
       "state.json", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree;
    c.lay(tree);
    std::string path = tree.Path(c.path);
    // Starts as neither zero nor a likely real identity, so a check that left it untouched would
    // fail the comparisons below.
    FileIdentity reached{1, 1};
    Error err = CheckLinkOwners("save", path, &reached);
    if (c.refused_link == nullptr) {
      EXPECT_FALSE(err) << err.message();
      struct stat st;
      // The allowed dangling link has no file at its end, so stat fails and the identity must be
      // zero.
      if (stat(path.c_str(), &st) == 0) {
        EXPECT_EQ(reached, IdentityOf(path));
      } else {
        EXPECT_EQ(reached, FileIdentity{});
      }
      continue;
    }
    EXPECT_EQ(err.message(), "save " + path + ": the symbolic link " + tree.Path(c.refused_link) +
                                 c.tail +
                                 "; a link is followed only to what its own owner or the user "
                                 "running this program owns");
    EXPECT_EQ(reached, FileIdentity{});
  }
}

// Paths the walk cannot finish are left to the open that follows, which
// names the problem itself.
TEST(CheckLinkOwners, LeavesUnwalkablePathsToTheOpen) {
  testsupport::TempDir dir;
  std::string file = dir.WriteFile("file.json", "{}");
  std::string loop = dir.Join("loop");
  // A link to itself: stat fails, but not with ENOENT, so it is not kept as dangling. The walk
  // keeps following it until the 41st link passes kMaxLinks and stops it without an error.
  ASSERT_EQ(symlink("loop", loop.c_str()), 0);
  for (const std::string& path :
       {dir.Join("missing/state.json"), file + "/state.json", loop, std::string()}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(CheckLinkOwners("open", path));
  }
}

}  // namespace
}  // namespace util
