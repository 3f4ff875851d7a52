#include "sdk/document.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "sdk/file_io.h"
#include "sdk/state_file.h"
#include "testing/temp_dir.h"
#include "testing/test_state.h"
#include "util/file.h"
#include "util/format.h"
#include "util/process.h"

namespace sdktest {
namespace {

using Envelope = sdk::stateFile<testState>;

const char kLoadMessage[] =
    "An input json file was expected as the last argument of the adapter command, but failed to "
    "read file ";

std::string Slurp(const std::string& path) {
  std::string text;
  util::Error err = util::ReadFile(path, &text);
  EXPECT_FALSE(err) << err.message();
  return text;
}

mode_t Mode(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// A document with one value, saved as the state of a fresh envelope.
Envelope WithNote(const std::string& note) {
  Envelope e;
  e.Data = std::make_shared<testState>();
  e.Data->Note = note;
  return e;
}

const char kSavedNote[] =
    "{\n  \"data\": {\n    \"config\": {},\n    \"note\": \"new\",\n    \"items\": null\n  }\n}\n";

TEST(DocumentLoad, ThePathIsTheLastArgument) {
  testsupport::TempDir dir;
  std::string doc = dir.WriteFile("state.json", R"({"data": {"note": "hi"}})");
  util::SetProcessArgs({"prog", "--debug", doc});
  EXPECT_EQ(sdk::DocumentPath(), doc);
  Envelope e;
  ASSERT_FALSE(sdk::Load(&e));
  EXPECT_EQ(e.Data->Note, "hi");

  // Without arguments the program's own path is the document.
  std::string prog = dir.WriteFile("prog", "#!/bin/sh\n");
  util::SetProcessArgs({prog});
  util::Error err = sdk::Load(&e);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind(kLoadMessage + util::Quote(prog) + ": ", 0), 0u) << err.message();
}

TEST(DocumentLoad, RejectsEveryKindOfBadDocument) {
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    const char* content;  // null: no such file
  } cases[] = {
      {"missing", nullptr},
      {"empty", ""},
      {"list", "[]"},
      {"trailing", "{} {}"},
      {"truncated", R"({"data": {)"},
      {"wrong kind", R"({"data": {"config": "text"}})"},
      {"wrong kind in queue", R"({"stages": [1]})"},
  };
  for (const Case& c : cases) {
    std::string path = dir.Join(std::string(c.name) + ".json");
    if (c.content) dir.WriteFile(std::string(c.name) + ".json", c.content);
    util::SetProcessArgs({"prog", path});
    Envelope e;
    util::Error err = sdk::Load(&e);
    ASSERT_TRUE(err) << c.name;
    ASSERT_TRUE(err.cause()) << c.name;
    EXPECT_EQ(err.message(), kLoadMessage + util::Quote(path) + ": " + err.cause().message())
        << c.name;
  }
  util::SetProcessArgs({"prog", dir.Join("missing.json")});
  Envelope e;
  EXPECT_EQ(sdk::Load(&e).cause().message(),
            "open " + dir.Join("missing.json") + ": no such file or directory");
  util::SetProcessArgs({"prog", dir.path()});
  EXPECT_EQ(sdk::Load(&e).cause().message(), "read " + dir.path() + ": is a directory");
}

// The program's loader reads the file once for the two readings of a run:
// the second decodes what the first read, even when the file has changed
// since; only a third reads again.
TEST(DocumentLoad, TheProgramsLoaderReadsTheFileOnceForTwoReadings) {
  testsupport::TempDir dir;
  std::string path = dir.WriteFile("state.json", R"({"data":{"note":"first"}})");
  util::SetProcessArgs({"prog", path});
  auto load = sdk::LoadOnce();
  Envelope a, b, c;
  ASSERT_FALSE(load(&a));
  dir.WriteFile("state.json", R"({"data":{"note":"second"}})");
  ASSERT_FALSE(load(&b));
  ASSERT_FALSE(load(&c));
  EXPECT_EQ(a.Data->Note, "first");
  EXPECT_EQ(b.Data->Note, "first");
  EXPECT_EQ(c.Data->Note, "second");

  // A read error stands for both readings, with the usual message.
  util::SetProcessArgs({"prog", dir.Join("missing.json")});
  auto failing = sdk::LoadOnce();
  for (int i = 0; i < 2; ++i) {
    Envelope e;
    util::Error err = failing(&e);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.cause().message(),
              "open " + dir.Join("missing.json") + ": no such file or directory");
  }
}

TEST(DocumentLoad, QuotesThePathWithEscapes) {
  util::SetProcessArgs({"prog", "/no/such/dir/a\"b\\c.json"});
  Envelope e;
  util::Error err = sdk::Load(&e);
  EXPECT_EQ(
      err.message().rfind(std::string(kLoadMessage) + "\"/no/such/dir/a\\\"b\\\\c.json\": ", 0), 0u)
      << err.message();
}

TEST(DocumentSave, WritesIndentedWithNewlineAndKeepsPermissions) {
  testsupport::TempDir dir;
  std::string doc = dir.WriteFile("state.json", "old");
  ASSERT_EQ(chmod(doc.c_str(), 0640), 0);
  util::SetProcessArgs({"prog", doc});
  ASSERT_FALSE(sdk::Save(WithNote("new")));
  EXPECT_EQ(Slurp(doc), kSavedNote);
  EXPECT_EQ(Mode(doc), 0640u);
  EXPECT_EQ(testsupport::NamesIn(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(DocumentSave, CreatesAMissingDocumentUnderTheMask) {
  testsupport::TempDir dir;
  std::string doc = dir.Join("new.json");
  util::SetProcessArgs({"prog", doc});
  mode_t old = umask(027);
  util::Error err = sdk::Save(WithNote("new"));
  umask(old);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Slurp(doc), kSavedNote);
  EXPECT_EQ(Mode(doc), 0640u);
}

TEST(DocumentSave, ReplacesTheFileBehindASymbolicLink) {
  testsupport::TempDir dir;
  std::string real = dir.WriteFile("real/state.json", "old");
  ASSERT_EQ(chmod(real.c_str(), 0600), 0);
  dir.MakeDir("links");
  std::string link = dir.Join("links/state.json");
  ASSERT_EQ(symlink("../real/state.json", link.c_str()), 0);
  util::SetProcessArgs({"prog", link});
  ASSERT_FALSE(sdk::Save(WithNote("new")));
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(Slurp(real), kSavedNote);
  EXPECT_EQ(Mode(real), 0600u);
  EXPECT_EQ(testsupport::NamesIn(dir.Join("links")), std::vector<std::string>{"state.json"});
  EXPECT_EQ(testsupport::NamesIn(dir.Join("real")), std::vector<std::string>{"state.json"});
}

TEST(DocumentSave, FailedWriteLeavesTheOriginalWhole) {
  testsupport::TempDir dir;
  std::string doc = dir.WriteFile("state.json", "original");
  util::SetProcessArgs({"prog", doc});
  // A file-size limit below the document's size makes the write fail, even
  // for a privileged user.
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  small.rlim_cur = 8;
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  util::Error err = sdk::Save(WithNote("a note longer than eight bytes"));
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, previous);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "write " + doc + ": file too large");
  EXPECT_EQ(Slurp(doc), "original");
  EXPECT_EQ(testsupport::NamesIn(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(DocumentSave, ReadOnlyFolderLeavesTheOriginalWhole) {
  testsupport::TempDir dir;
  std::string sub = dir.MakeDir("ro");
  std::string doc = dir.WriteFile("ro/state.json", "original");
  ASSERT_EQ(chmod(sub.c_str(), 0555), 0);
  if (access(sub.c_str(), W_OK) == 0) {
    chmod(sub.c_str(), 0755);
    GTEST_SKIP() << "folder permissions do not bind this user";
  }
  util::SetProcessArgs({"prog", doc});
  util::Error err = sdk::Save(WithNote("new"));
  chmod(sub.c_str(), 0755);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "open " + doc + ": permission denied");
  EXPECT_EQ(Slurp(doc), "original");
  EXPECT_EQ(testsupport::NamesIn(sub), std::vector<std::string>{"state.json"});
}

TEST(DocumentSave, InvalidAdapterEntryFailsBeforeTouchingTheFile) {
  testsupport::TempDir dir;
  std::string doc = dir.WriteFile("state.json", "original");
  util::SetProcessArgs({"prog", doc});
  Envelope e = WithNote("new");
  e.QueueUpAdapters({{"{not json"}});
  EXPECT_TRUE(sdk::Save(e));
  EXPECT_EQ(Slurp(doc), "original");
  EXPECT_EQ(testsupport::NamesIn(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(DocumentSave, ADocumentOfManyPiecesIsWrittenWhole) {
  testsupport::TempDir dir;
  std::string doc = dir.WriteFile("state.json", "original");
  util::SetProcessArgs({"prog", doc});
  Envelope e = WithNote(std::string(3 << 20, 'n') + "<&>");
  e.QueueUpStages({"scan", "results"});
  std::string whole;
  ASSERT_FALSE(json::EncodeIndented(e, &whole));
  ASSERT_FALSE(sdk::Save(e));
  EXPECT_EQ(Slurp(doc), whole + "\n");
}

TEST(DocumentSave, AFailingProducerLeavesTheOriginalAndNoTemporaryFile) {
  testsupport::TempDir dir;
  std::string doc = dir.WriteFile("state.json", "original");
  util::Error err = sdk::ReplaceFileWith(doc, [](const sdk::ContentWriter& write) {
    if (util::Error e = write("half of a new")) return e;
    return util::Error::New("encoder gave up");
  });
  EXPECT_EQ(err.message(), "encoder gave up");
  EXPECT_EQ(Slurp(doc), "original");
  EXPECT_EQ(testsupport::NamesIn(dir.path()), std::vector<std::string>{"state.json"});
}

// Run as root on another user's document of mode 0600: the replacement
// keeps that owner, group and mode, so its owner can still read it.
TEST(DocumentSave, KeepsTheOwnerAndGroupWhereTheProcessMaySetThem) {
  if (geteuid() != 0) GTEST_SKIP() << "only root may give a file to another user";
  testsupport::TempDir dir;
  std::string doc = dir.WriteFile("state.json", "original");
  ASSERT_EQ(chown(doc.c_str(), 65534, 65533), 0);
  ASSERT_EQ(chmod(doc.c_str(), 0600), 0);
  util::SetProcessArgs({"prog", doc});
  ASSERT_FALSE(sdk::Save(WithNote("new")));
  struct stat st;
  ASSERT_EQ(stat(doc.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65533u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Slurp(doc), kSavedNote);
}

// The file being written has no name and is readable by no more users than
// the original; a save killed while writing leaves only the original.
TEST(DocumentSave, NoPartialCopyOutlivesAKilledSave) {
  testsupport::TempDir dir;
  std::string doc = dir.WriteFile("state.json", "original");
  ASSERT_EQ(chmod(doc.c_str(), 0600), 0);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)sdk::ReplaceFileWith(doc, [&](const sdk::ContentWriter& write) {
      (void)write("{\"data\":{\"token\":\"secret\"");
      // The file being written: in no folder, and the owner's alone.
      int held = -1;
      for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        std::string target = std::filesystem::read_symlink(e.path(), ec);
        if (!ec && target.rfind(dir.path() + "/", 0) == 0 &&
            target.find("(deleted)") != std::string::npos) {
          held = std::stoi(e.path().filename());
        }
      }
      struct stat st;
      bool unnamed_and_private =
          held >= 0 && fstat(held, &st) == 0 && (st.st_mode & 0777) == 0600 && st.st_nlink == 0;
      if (!unnamed_and_private) _exit(3);
      raise(SIGKILL);
      return util::Error();
    });
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(testsupport::NamesIn(dir.path()), std::vector<std::string>{"state.json"});
  EXPECT_EQ(Slurp(doc), "original");
}

// What a folder holds, every entry below it with its kind: a file with its
// mode and content, a link with its target, a device or FIFO by kind only.
std::vector<std::string> Tree(const std::string& dir) {
  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    std::string name = e.path().lexically_relative(dir).string();
    struct stat st;
    EXPECT_EQ(lstat(e.path().c_str(), &st), 0) << name;
    if (S_ISLNK(st.st_mode)) {
      name += " -> " + std::filesystem::read_symlink(e.path()).string();
    } else if (S_ISREG(st.st_mode)) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 0777));
      name += " " + std::string(mode) + " " + Slurp(e.path());
    } else if (S_ISDIR(st.st_mode)) {
      name += "/";
    } else {
      name += " (special)";
    }
    entries.push_back(name);
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

void Relink(const std::string& link, const std::string& target) {
  ASSERT_EQ(unlink(link.c_str()), 0) << link;
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
}

// A character device in `dir`: the null device itself where this user may
// make device nodes, a FIFO elsewhere. Neither is /dev/null, so a save that
// wrongly followed the link could not harm the machine.
std::string MakeDevice(const testsupport::TempDir& dir) {
  std::string path = dir.Join("null");
  if (mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
    EXPECT_EQ(mkfifo(path.c_str(), 0666), 0) << path;
  }
  return path;
}

// The document is read through links/state.json -> ../real/state.json. Each
// case then makes the path name something else, before the save or while
// it writes (so after its first look): the save is refused with a message
// naming the path, and no file or link is changed, created or removed.
TEST(DocumentSave, RefusesWhenThePathNoLongerNamesTheFileRead) {
  struct Case {
    const char* name;
    std::function<void(const testsupport::TempDir&)> change;
  } cases[] = {
      {"link swapped to another user's file",
       [](const testsupport::TempDir& d) {
         Relink(d.Join("links/state.json"), "../victim/secret.json");
       }},
      {"link swapped to a device",
       [](const testsupport::TempDir& d) { Relink(d.Join("links/state.json"), MakeDevice(d)); }},
      {"file replaced by another",
       [](const testsupport::TempDir& d) {
         std::string other = d.WriteFile("real/other.json", "another file");
         ASSERT_EQ(rename(other.c_str(), d.Join("real/state.json").c_str()), 0);
       }},
      {"file replaced by a folder",
       [](const testsupport::TempDir& d) {
         ASSERT_EQ(unlink(d.Join("real/state.json").c_str()), 0);
         d.MakeDir("real/state.json");
       }},
      {"file removed",
       [](const testsupport::TempDir& d) {
         ASSERT_EQ(unlink(d.Join("real/state.json").c_str()), 0);
       }},
      {"folder moved and another put in its place",
       [](const testsupport::TempDir& d) {
         ASSERT_EQ(rename(d.Join("real").c_str(), d.Join("moved").c_str()), 0);
         d.WriteFile("real/state.json", "an impostor");
       }},
  };
  for (const Case& c : cases) {
    for (bool while_writing : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (while_writing ? ", while writing" : ", before saving"));
      testsupport::TempDir dir;
      std::string real = dir.WriteFile("real/state.json", R"({"data": {"note": "read"}})");
      std::string victim = dir.WriteFile("victim/secret.json", "secret");
      ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
      dir.MakeDir("links");
      std::string link = dir.Join("links/state.json");
      ASSERT_EQ(symlink("../real/state.json", link.c_str()), 0);
      util::SetProcessArgs({"prog", link});
      Envelope e;
      ASSERT_FALSE(sdk::Load(&e));

      std::vector<std::string> before;
      if (!while_writing) {
        c.change(dir);
        before = Tree(dir.path());
      }
      util::Error err = sdk::WriteDocumentWith([&](const sdk::ContentWriter& write) {
        if (while_writing) {
          c.change(dir);
          before = Tree(dir.path());
        }
        return write(kSavedNote);
      });
      EXPECT_EQ(err.message(),
                "save " + link + ": the path no longer names the file the document was read from");
      EXPECT_EQ(Tree(dir.path()), before);
    }
  }
}

// A save after a reading replaces the file read, behind its link, and goes
// on doing so: after a save the new file is the one the path names, and a
// file rewritten in place is still the same file.
TEST(DocumentSave, KeepsReplacingTheFileReadThroughItsLink) {
  testsupport::TempDir dir;
  std::string real = dir.WriteFile("real/state.json", R"({"data": {"note": "read"}})");
  ASSERT_EQ(chmod(real.c_str(), 0640), 0);
  dir.MakeDir("links");
  std::string link = dir.Join("links/state.json");
  ASSERT_EQ(symlink("../real/state.json", link.c_str()), 0);
  util::SetProcessArgs({"prog", link});
  Envelope e;
  ASSERT_FALSE(sdk::Load(&e));
  dir.WriteFile("real/state.json", "rewritten in place");
  ASSERT_FALSE(sdk::Save(WithNote("first")));
  ASSERT_FALSE(sdk::Save(WithNote("new")));
  EXPECT_EQ(Slurp(real), kSavedNote);
  EXPECT_EQ(Tree(dir.path()),
            (std::vector<std::string>{"links/", "links/state.json -> ../real/state.json", "real/",
                                      "real/state.json 640 " + std::string(kSavedNote)}));
}

// Tree(dir), followed by the owner of every entry (of a link itself, not
// of what it leads to), for a test to see that nothing was touched.
std::vector<std::string> OwnedTree(const std::string& dir) {
  std::vector<std::string> entries = Tree(dir);
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    struct stat st;
    EXPECT_EQ(lstat(e.path().c_str(), &st), 0) << e.path();
    entries.push_back(e.path().lexically_relative(dir).string() + " uid " +
                      std::to_string(st.st_uid));
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

void Own(const std::string& path, uid_t owner) {
  ASSERT_EQ(lchown(path.c_str(), owner, owner), 0) << path;
}

// The document is reached through links of several owners (run as root).
// A link followed to a file of its own owner or of the runner is read and
// saved as any document is: the link stays, the file behind it is
// rewritten and keeps its owner. Any other link is refused when the
// document is read, with a message naming it and both owners, and a save
// without a reading refuses it too; no file or link is touched.
TEST(DocumentLinks, OnlyLinksToTheirOwnersOrTheRunnersFilesAreFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can make files of other users";
  constexpr uid_t kNobody = 65534;
  struct Case {
    const char* name;
    std::function<void(const testsupport::TempDir&)> lay;  // makes state.json reach doc/
    const char* refused_link;                              // null: followed
    const char* owners = "";
  } cases[] = {
      {"another user's link to the runner's file",
       [](const testsupport::TempDir& d) {
         ASSERT_EQ(symlink("doc/state.json", d.Join("state.json").c_str()), 0);
         Own(d.Join("state.json"), kNobody);
       },
       nullptr},
      {"another user's link to that user's file",
       [](const testsupport::TempDir& d) {
         Own(d.Join("doc/state.json"), kNobody);
         ASSERT_EQ(symlink("doc/state.json", d.Join("state.json").c_str()), 0);
         Own(d.Join("state.json"), kNobody);
       },
       nullptr},
      {"the runner's link to another user's file",
       [](const testsupport::TempDir& d) {
         Own(d.Join("doc/state.json"), kNobody);
         ASSERT_EQ(symlink("doc/state.json", d.Join("state.json").c_str()), 0);
       },
       "state.json", "owned by root (uid 0) but leads to a file owned by nobody (uid 65534)"},
      {"the runner's link, in the middle, to another user's folder",
       [](const testsupport::TempDir& d) {
         Own(d.Join("doc"), kNobody);
         ASSERT_EQ(symlink("doc", d.Join("work").c_str()), 0);
         ASSERT_EQ(symlink("work/state.json", d.Join("state.json").c_str()), 0);
       },
       "work", "owned by root (uid 0) but leads to a folder owned by nobody (uid 65534)"},
      {"a chain whose second link leads to another user's file",
       [](const testsupport::TempDir& d) {
         Own(d.Join("doc/state.json"), kNobody);
         ASSERT_EQ(symlink("doc/state.json", d.Join("b.json").c_str()), 0);
         ASSERT_EQ(symlink("b.json", d.Join("state.json").c_str()), 0);
         Own(d.Join("state.json"), kNobody);
       },
       "b.json", "owned by root (uid 0) but leads to a file owned by nobody (uid 65534)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    std::string real = dir.WriteFile("doc/state.json", R"({"data": {"note": "read"}})");
    c.lay(dir);
    struct stat before;
    ASSERT_EQ(stat(real.c_str(), &before), 0);
    std::string link = dir.Join("state.json");
    util::SetProcessArgs({"prog", link});
    Envelope e;
    util::Error loaded = sdk::Load(&e);
    if (c.refused_link == nullptr) {
      ASSERT_FALSE(loaded) << loaded.message();
      ASSERT_FALSE(sdk::Save(WithNote("new")));
      struct stat st;
      ASSERT_EQ(lstat(link.c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode));
      EXPECT_EQ(Slurp(real), kSavedNote);
      ASSERT_EQ(stat(real.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, before.st_uid);
      continue;
    }
    std::vector<std::string> tree = OwnedTree(dir.path());
    std::string refusal = link + ": the symbolic link " + dir.Join(c.refused_link) + " is " +
                          c.owners +
                          "; a link is followed only to what its own owner or the user running "
                          "this program owns";
    EXPECT_EQ(loaded.message(), kLoadMessage + util::Quote(link) + ": open " + refusal);
    EXPECT_EQ(sdk::Save(WithNote("new")).message(), "save " + refusal);
    EXPECT_EQ(OwnedTree(dir.path()), tree);
  }
}

// A file read through the runner's own link that is given to another user
// before the save is no longer the runner's to write through that link:
// the save refuses it although it is still the very file that was read.
TEST(DocumentLinks, TheSaveJudgesTheLinksAgain) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can make files of other users";
  testsupport::TempDir dir;
  std::string real = dir.WriteFile("doc/state.json", R"({"data": {"note": "read"}})");
  std::string link = dir.Join("state.json");
  ASSERT_EQ(symlink("doc/state.json", link.c_str()), 0);
  util::SetProcessArgs({"prog", link});
  Envelope e;
  ASSERT_FALSE(sdk::Load(&e));
  Own(real, 65534);
  EXPECT_EQ(sdk::Save(WithNote("new")).message(),
            "save " + link + ": the symbolic link " + link +
                " is owned by root (uid 0) but leads to a file owned by nobody (uid 65534); a "
                "link is followed only to what its own owner or the user running this program "
                "owns");
  EXPECT_EQ(Slurp(real), R"({"data": {"note": "read"}})");
}

// A document far beyond any real one is refused by its size, before it is
// read: a sparse file of one byte more than the limit takes no memory.
TEST(DocumentLoad, RefusesADocumentLargerThanTheLimit) {
  testsupport::TempDir dir;
  std::string doc = dir.WriteFile("state.json", "");
  ASSERT_EQ(truncate(doc.c_str(), static_cast<off_t>(sdk::kMaxDocumentBytes) + 1), 0);
  util::SetProcessArgs({"prog", doc});
  Envelope e;
  util::Error err = sdk::Load(&e);
  EXPECT_EQ(err.message(), kLoadMessage + util::Quote(doc) + ": read " + doc +
                               ": the file is larger than 268435456 bytes");
}

}  // namespace
}  // namespace sdktest
