#include "util/file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace util
