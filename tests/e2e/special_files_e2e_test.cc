// Files that are not what they should be: the state document, the scan
// report and the run summary as a folder, a device, a FIFO or a file past
// its size limit. Each run ends at once with a line naming the file and why; the
// document, when it could be read, is written back without a new issue.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"
#include "json/decode.h"
#include "saved_document.h"
#include "testing/loopback_socket.h"
#include "util/format.h"

namespace e2e {
namespace {

using SpecialFiles = StandinTest;

constexpr const char* kReport =
    "marrick/runs/2024-05-02-09-41-07-512/scan/webshop-1.4.0-brisq-scan.json";
constexpr const char* kSummary = "marrick/runs/2024-05-02-09-41-07-512/status/status.json";

void ReplaceWithLink(const std::string& path, const std::string& target) {
  ASSERT_EQ(unlink(path.c_str()), 0) << path;
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
}
void ReplaceWithFolder(const std::string& path) {
  ASSERT_EQ(unlink(path.c_str()), 0) << path;
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
}
void ReplaceWithFifo(const std::string& path) {
  ASSERT_EQ(unlink(path.c_str()), 0) << path;
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
}
// A sparse file of `size` bytes: nothing is written to the disk.
void ReplaceWithSparse(const std::string& path, off_t size) {
  ASSERT_EQ(truncate(path.c_str(), size), 0) << path;
}

TEST_F(SpecialFiles, OnlyRegularFilesWithinTheirLimitsAreRead) {
  const std::string doc_error =
      "An input json file was expected as the last argument of the adapter command, but failed "
      "to read file \"state.json\": ";
  struct Case {
    const char* name;
    const char* example;
    std::function<void(const std::string& dir)> spoil;
    std::vector<std::string> lines;  // each must be in the output
    bool document_read;
  } cases[] = {
      {"document is /dev/zero",
       "brisq",
       [](const std::string& dir) { ReplaceWithLink(dir + "/state.json", "/dev/zero"); },
       {doc_error + "open state.json: not a regular file"},
       false},
      {"document is a FIFO",
       "sagewise",
       [](const std::string& dir) { ReplaceWithFifo(dir + "/state.json"); },
       {doc_error + "open state.json: not a regular file"},
       false},
      {"document is a folder",
       "sagewise",
       [](const std::string& dir) { ReplaceWithFolder(dir + "/state.json"); },
       {doc_error + "read state.json: is a directory"},
       false},
      {"document past 256 MiB",
       "brisq",
       [](const std::string& dir) {
         ReplaceWithSparse(dir + "/state.json", (off_t{256} << 20) + 1);
       },
       {doc_error + "read state.json: the file is larger than 268435456 bytes"},
       false},
      {"report is a folder",
       "brisq",
       [](const std::string& dir) { ReplaceWithFolder(dir + "/" + kReport); },
       {std::string("ERROR: read report file ") + kReport + " error: read " + kReport +
        ": is a directory"},
       true},
      {"report is /dev/zero",
       "brisq",
       [](const std::string& dir) { ReplaceWithLink(dir + "/" + kReport, "/dev/zero"); },
       {std::string("ERROR: read report file ") + kReport + " error: open " + kReport +
        ": not a regular file"},
       true},
      {"report past 64 MiB",
       "brisq",
       [](const std::string& dir) {
         ReplaceWithSparse(dir + "/" + kReport, (off_t{64} << 20) + 1);
       },
       {std::string("ERROR: read report file ") + kReport + " error: read " + kReport +
        ": the file is larger than 67108864 bytes"},
       true},
      {"run summary is a FIFO",
       "sagewise",
       [](const std::string& dir) { ReplaceWithFifo(dir + "/" + kSummary); },
       {std::string("WARNING: open ") + kSummary + ": not a regular file",
        std::string("ERROR: Unable to read status json file from path at ") + kSummary},
       true},
      {"run summary is a folder",
       "sagewise",
       [](const std::string& dir) { ReplaceWithFolder(dir + "/" + kSummary); },
       {std::string("WARNING: read ") + kSummary + ": is a directory",
        std::string("ERROR: Unable to read status json file from path at ") + kSummary},
       true},
      {"run summary past 1 MiB",
       "sagewise",
       [](const std::string& dir) {
         ReplaceWithSparse(dir + "/" + kSummary, (off_t{1} << 20) + 1);
       },
       {std::string("WARNING: read ") + kSummary + ": the file is larger than 1048576 bytes",
        std::string("ERROR: Unable to read status json file from path at ") + kSummary},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = Copy(c.example);
    c.spoil(dir);
    RunResult r = RunIn(dir);
    EXPECT_EQ(r.status, 1) << Describe(r);
    for (const std::string& line : c.lines) {
      EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << line << "\n" << Describe(r);
    }
    if (!c.document_read) continue;
    SavedDocument doc;
    std::string text = ReadFile(dir + "/state.json");
    ASSERT_FALSE(json::Decode(text, &doc)) << text;
    EXPECT_EQ(json::Elems(doc.Data.Commenter.Issues).size(), 1u);
    EXPECT_FALSE(doc.Data.QuarmondSCA.Issues);
  }
}

// The document's link is pointed at another file while the run waits for
// the server: the program, run as the user who may write both, must not
// save over that file, and must leave the file it read as it was.
TEST(DocumentSwap, ALinkSwappedDuringTheRunIsNotFollowedBySaving) {
  testsupport::TempDir tmp;
  int port = 0;
  int listener = testsupport::ListenOnLoopback(4, &port);
  ASSERT_GE(listener, 0);
  std::string base = util::Sprintf("https://127.0.0.1:%d", port);

  std::string dir = CopyExample("brisq", tmp.path(), base);
  std::string real = tmp.Join("real.json");
  std::string victim = tmp.Join("victim.json");
  ASSERT_EQ(rename((dir + "/state.json").c_str(), real.c_str()), 0);
  ASSERT_EQ(symlink(real.c_str(), (dir + "/state.json").c_str()), 0);
  WriteFile(victim, "secret\n");
  ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
  std::string read = ReadFile(real);

  RunResult r;
  std::thread run([&] { r = RunAdapter(dir, {}, AdapterEnv("")); });
  // The program has read the document once it connects to the server.
  pollfd p{listener, POLLIN, 0};
  bool connected = poll(&p, 1, 30'000) == 1;
  int conn = connected ? accept(listener, nullptr, nullptr) : -1;
  ASSERT_EQ(unlink((dir + "/state.json").c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), (dir + "/state.json").c_str()), 0);
  if (conn >= 0) close(conn);
  close(listener);
  run.join();
  ASSERT_TRUE(connected) << Describe(r);

  EXPECT_EQ(r.status, 1) << Describe(r);
  EXPECT_NE(r.out.find("ERROR: save state.json: the path no longer names the file the document "
                       "was read from\n"),
            std::string::npos)
      << Describe(r);
  EXPECT_EQ(ReadFile(victim), "secret\n");
  EXPECT_EQ(ReadFile(real), read);
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

// Run as root, with state.json a link of root's to another user's file
// (a package.json that the link's maker wants overwritten): the run ends
// at once with status 1 and a line naming the link and both owners,
// before any request; that file is left exactly as it was.
TEST(DocumentLinks, ALinkToAnotherUsersFileIsRefusedBeforeAnyRequest) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can make files of other users";
  testsupport::TempDir tmp;
  int port = 0;
  int listener = testsupport::ListenOnLoopback(4, &port);
  ASSERT_GE(listener, 0);
  std::string dir = CopyExample("brisq", tmp.path(), util::Sprintf("https://127.0.0.1:%d", port));
  std::string package = tmp.Join("package.json");
  ASSERT_EQ(rename((dir + "/state.json").c_str(), package.c_str()), 0);
  ASSERT_EQ(chown(package.c_str(), 65534, 65534), 0);
  ASSERT_EQ(symlink(package.c_str(), (dir + "/state.json").c_str()), 0);
  std::string before = ReadFile(package);

  RunResult r = RunAdapter(dir, {}, AdapterEnv(""));
  pollfd p{listener, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "the program connected to the server";
  close(listener);

  EXPECT_EQ(r.status, 1) << Describe(r);
  EXPECT_NE(r.out.find("failed to read file \"state.json\": open state.json: the symbolic link "
                       "state.json is owned by root (uid 0) but leads to a file owned by nobody "
                       "(uid 65534); a link is followed only to what its own owner or the user "
                       "running this program owns\n"),
            std::string::npos)
      << Describe(r);
  EXPECT_EQ(ReadFile(package), before);
  struct stat st;
  ASSERT_EQ(stat(package.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(testsupport::NamesIn(tmp.path()), (std::vector<std::string>{"brisq", "package.json"}));
}

}  // namespace
}  // namespace e2e
