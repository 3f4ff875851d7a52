#include "util/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "util/regular_file.h"

namespace util {
namespace {

TEST(PathErrorTest, NamesOperationPathAndLowerCaseReason) {
  EXPECT_EQ(PathError("open", "/x/y.json", ENOENT).message(),
            "open /x/y.json: no such file or directory");
  EXPECT_EQ(PathError("rename", "a b", EACCES).message(), "rename a b: permission denied");
}

TEST(ReadFileTest, ReadsEveryByteAndLeavesNothingOnError) {
  char dir_template[] = "/tmp/qsr-file-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::string dir = dir_template;
  std::string path = dir + "/big.bin";
  std::string content(200 * 1024 + 7, 'x');
  content[3] = '\0';
  std::ofstream(path, std::ios::binary) << content;

  std::string got = "old";
  EXPECT_FALSE(ReadFile(path, &got));
  EXPECT_EQ(got, content);

  got = "old";
  EXPECT_EQ(ReadFile(dir, &got).message(), "read " + dir + ": is a directory");
  EXPECT_EQ(got, "");
  got = "old";
  EXPECT_EQ(ReadFile(dir + "/none", &got).message(),
            "open " + dir + "/none: no such file or directory");
  EXPECT_EQ(got, "");

  unlink(path.c_str());
  rmdir(dir.c_str());
}

// What ReadRegularFile refuses and how it says so. A folder is named as
// one; a FIFO (which would block) and a device are "not a regular file"; a
// file over the limit is refused by its size before it is read, and a file
// that reports no size (as those under /proc do) once it has passed the
// limit.
TEST(ReadRegularFileTest, RefusesOtherKindsAndFilesPastTheLimit) {
  char dir_template[] = "/tmp/qsr-file-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::string dir = dir_template;
  std::string ten = dir + "/ten.json";
  std::ofstream(ten, std::ios::binary) << "0123456789";
  std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string link = dir + "/link";
  ASSERT_EQ(symlink(dir.c_str(), link.c_str()), 0);

  struct Case {
    std::string path;
    size_t limit;
    std::string error;  // empty: read whole
    bool refused;
  } cases[] = {
      {ten, 10, "", false},
      {ten, 9, "read " + ten + ": the file is larger than 9 bytes", true},
      {"/proc/self/status", 16, "read /proc/self/status: the file is larger than 16 bytes", true},
      {dir, kNoSizeLimit, "read " + dir + ": is a directory", true},
      {link, kNoSizeLimit, "read " + link + ": is a directory", true},
      {fifo, kNoSizeLimit, "open " + fifo + ": not a regular file", true},
      {"/dev/null", kNoSizeLimit, "open /dev/null: not a regular file", true},
      {dir + "/none", kNoSizeLimit, "open " + dir + "/none: no such file or directory", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " within " + std::to_string(c.limit));
    std::string got = "old";
    FileIdentity read{1, 1};
    Error err = ReadRegularFile(c.path, c.limit, &got, &read);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(IsRefusedFile(err), c.refused);
    if (err) {
      EXPECT_EQ(got, "");
      continue;
    }
    EXPECT_EQ(got, "0123456789");
    struct stat st;
    ASSERT_EQ(stat(c.path.c_str(), &st), 0);
    EXPECT_TRUE(read == (FileIdentity{st.st_dev, st.st_ino}));
  }

  unlink(link.c_str());
  unlink(fifo.c_str());
  unlink(ten.c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace util
