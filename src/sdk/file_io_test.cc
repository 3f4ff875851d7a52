#include "sdk/file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace sdktest {
namespace {

// A save removes the temporary copies that earlier saves of the same file
// left behind, and nothing else: not a user's file that merely looks like
// one, not another file's copies, not one a running save holds locked
// (whatever its PID says, which may belong to another PID namespace), not
// a link, and not another user's file.
TEST(ReplaceFile, RemovesOnlyItsOwnStaleTemporaryCopies) {
  testsupport::TempDir dir;
  std::string doc = dir.WriteFile("state.json", "original");
  std::string outside = dir.WriteFile("outside.json", "kept");
  struct Case {
    const char* name;
    bool removed;
  } cases[] = {
      {".state.json.tmp-4000001-0", true},      // a killed save's copy
      {".state.json.tmp-1-17", true},           // whatever the PID
      {".state.json.tmp-999999-notes", false},  // a user's notes
      {".state.json.tmp-12-3.bak", false},     {".state.json.tmp-12-", false},
      {".state.json.tmp--3", false},           {".state.json.tmp-12", false},
      {".state.json.tmp-+1-2", false},         {"state.json.tmp-12-3", false},
      {".other.json.tmp-12-3", false},
  };
  for (const Case& c : cases) dir.WriteFile(c.name, "a copy");

  // A live save's copy: its lock is held here, by its own open file.
  std::string locked = dir.WriteFile(".state.json.tmp-999998-0", "being written");
  int held = open(locked.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  // A link of the pattern, to a file elsewhere.
  std::string link = dir.Join(".state.json.tmp-999997-0");
  ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
  // Another user's, where this process may make one.
  std::string foreign = dir.WriteFile(".state.json.tmp-999996-0", "not mine");
  bool has_foreign = geteuid() == 0 && chown(foreign.c_str(), 65534, 65534) == 0;
  if (!has_foreign) {
    ASSERT_EQ(unlink(foreign.c_str()), 0);
  }

  ASSERT_FALSE(sdk::ReplaceFile(doc, "new"));
  close(held);

  std::vector<std::string> expected = {"outside.json", "state.json", ".state.json.tmp-999998-0",
                                       ".state.json.tmp-999997-0"};
  if (has_foreign) expected.push_back(".state.json.tmp-999996-0");
  for (const Case& c : cases) {
    if (!c.removed) expected.push_back(c.name);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(testsupport::NamesIn(dir.path()), expected);
  EXPECT_EQ(std::filesystem::file_size(outside), 4u);
}

}  // namespace
}  // namespace sdktest
