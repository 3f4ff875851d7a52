/*
 * Checks the search for the newest run folder and its scan report, mostly against real temporary
 * directory trees and at the end against a fake listing. The calls pass only a state, so they take
 * the forms without an Env, and what they list depends on the Env in force at that moment. Several
 * tests preset the output to "stale", which shows that a failed or empty search clears it and
 * leaves no earlier path behind.
 */
#include "adapter/run_folder.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapter/entry_points.h"
#include "testing/fake_env.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "util/path.h"

namespace adapter {
namespace {

using testsupport::LogCapture;
using testsupport::TempDir;

// The temporary folder as the code under test spells it (no doubled slashes).
std::string Root(const TempDir& tmp) { return util::CleanPath(tmp.path()); }

State StateWithResults(const std::string& results) {
  State state;
  state.Marrick.Results.Path = results;
  return state;
}

// In the third case "2024-01-02_10" and "latest" hold characters other than digits and "-", and
// "99999" is a file, so only "1" qualifies. In the last case "-" is a valid name but sorts before
// "0" in byte order.
TEST(RunPathTest, TakesGreatestTimestampFolderName) {
  const struct {
    std::vector<std::string> dirs;
    std::vector<std::string> files;
    std::string want;
  } cases[] = {
      {{"2024-01-02-09-59-59-999", "2024-01-02-10-00-00-000"}, {}, "2024-01-02-10-00-00-000"},
      {{"10", "9"}, {}, "9"},  // byte order, not numeric order
      {{"1", "2024-01-02_10", "latest"}, {"99999"}, "1"},
      {{"-", "0"}, {}, "0"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    for (const std::string& d : c.dirs) tmp.MakeDir("runs/" + d);
    for (const std::string& f : c.files) tmp.WriteFile("runs/" + f, "{}");
    std::string run;
    util::Error err = getQuarmondRunPath(StateWithResults(tmp.path()), &run);
    EXPECT_FALSE(err) << err.message();
    // The expected path starts from the cleaned root because the result comes out of JoinPath, not
    // from the raw results text.
    EXPECT_EQ(run, Root(tmp) + "/runs/" + c.want);
  }
}

// Each entry fails one condition: the folder has an underscore in its name, and the all-digit name
// belongs to a file.
TEST(RunPathTest, FailsWithoutTimestampFolder) {
  TempDir tmp;
  tmp.MakeDir("runs/2024-01-02_10");
  tmp.WriteFile("runs/20240102", "");
  std::string run = "stale";
  util::Error err = getQuarmondRunPath(StateWithResults(tmp.path()), &run);
  EXPECT_EQ(err.message(), "No timestamp folder present in marrick run folder");
  EXPECT_EQ(run, "");
}

TEST(RunPathTest, FailsWhenRunsFolderMissing) {
  TempDir tmp;
  std::string run;
  // The trailing slash must not show up doubled in the path that the message quotes.
  util::Error err = getQuarmondRunPath(StateWithResults(tmp.Join("results/")), &run);
  EXPECT_EQ(err.message(), "Unable to read marrick run path open " + Root(tmp) +
                               "/results/runs: no such file or directory");
  // The listing error is formatted in as text only, so the returned error has no cause to unwrap.
  EXPECT_FALSE(err.cause());
}

// With an empty results path the join gives the relative "runs", so the test has to change the
// working folder to control what is listed.
TEST(RunPathTest, EmptyResultsPathIsWorkingFolder) {
  TempDir tmp;
  tmp.MakeDir("runs/7");
  char saved[PATH_MAX];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  std::string run;
  util::Error err = getQuarmondRunPath(StateWithResults(""), &run);
  // The working folder belongs to the whole process, so it is restored before the results are
  // checked.
  ASSERT_EQ(chdir(saved), 0);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(run, "runs/7");
}

struct Entry {
  std::string name;
  bool dir;
};

// Each later match replaces the current one and is the one named in the warning: for a, b, c the
// lines name b and c, and c wins, whatever order the files were created in. The type of an entry
// is not looked at, so the folder "results.json" counts, while the extension must be exactly
// ".json" after the last dot.
TEST(ScanReportTest, TakesLastJsonEntryAndWarnsPerDuplicate) {
  const struct {
    std::vector<Entry> entries;
    std::string want;  // name in the scan folder, or "" for none
    std::vector<std::string> duplicates;
  } cases[] = {
      {{{"a.json", false}, {"b.json", false}}, "b.json", {"b.json"}},
      {{{"c.json", false}, {"a.json", false}, {"b.json", false}}, "c.json", {"b.json", "c.json"}},
      {{{"report.json", false}, {"notes.txt", false}}, "report.json", {}},
      {{{"results.json", true}}, "results.json", {}},
      {{{"report.JSON", false}}, "", {}},
      {{{"report.json.bak", false}}, "", {}},
      {{{"report", false}}, "", {}},
      {{}, "", {}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    // Made up front so that the case without entries lists an empty folder instead of failing to
    // read a missing one.
    tmp.MakeDir("runs/1/scan");
    std::string scan = Root(tmp) + "/runs/1/scan";
    for (const Entry& e : c.entries) {
      if (e.dir) {
        tmp.MakeDir("runs/1/scan/" + e.name);
      } else {
        tmp.WriteFile("runs/1/scan/" + e.name, "[]");
      }
    }
    LogCapture logs;
    std::string report = "stale";
    util::Error err = getScanReportFileImpl(StateWithResults(tmp.path()), &report);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(report, c.want.empty() ? "" : scan + "/" + c.want);
    std::vector<std::string> want_lines;
    for (const std::string& d : c.duplicates) {
      want_lines.push_back("warning: duplicate report file found in " + scan + " : " + scan + "/" +
                           d);
    }
    EXPECT_EQ(logs.Lines(), want_lines);
  }
}

// The newest run is settled before its contents are looked at, so there is no falling back to run
// 1, although that one has a report.
TEST(ScanReportTest, NewestRunWithoutScanFolderFails) {
  TempDir tmp;
  tmp.WriteFile("runs/1/scan/report.json", "[]");
  tmp.MakeDir("runs/2");
  std::string report = "stale";
  util::Error err = getScanReportFileImpl(StateWithResults(tmp.path()), &report);
  std::string scan = Root(tmp) + "/runs/2/scan";
  EXPECT_EQ(err.message(),
            "read directory " + scan + " error: open " + scan + ": no such file or directory");
  EXPECT_EQ(report, "");
}

TEST(ScanReportTest, PassesRunPathErrorOnUnchanged) {
  TempDir tmp;
  tmp.MakeDir("runs");
  std::string report;
  util::Error err = getScanReportFileImpl(StateWithResults(tmp.path()), &report);
  EXPECT_EQ(err.message(), "No timestamp folder present in marrick run folder");
}

// A listing that gives its entries in reverse name order: the walk over the
// scan folder follows the listing, not the names.
class ReversedListing : public testsupport::FakeEnv {
 public:
  // Reversing the runs listing as well does no harm, since the greatest name is picked whatever
  // the order.
  util::Error ReadDir(const std::string& path, std::vector<DirEntry>* entries) override {
    util::Error err = FakeEnv::ReadDir(path, entries);
    std::reverse(entries->begin(), entries->end());
    return err;
  }
};

// Without an Env both folders are listed through the readDir slot.
TEST(ScanReportTest, ListsBothFoldersThroughTheSlot) {
  ReversedListing env;
  // Reversed, z.json comes first and a.json replaces it, so a.json is both the result and the name
  // in the warning; in name order z.json would win.
  env.AddFile("/res/runs/5/scan/a.json", "");
  env.AddFile("/res/runs/5/scan/z.json", "");
  testsupport::ScopedEnv guard(env);
  LogCapture logs;
  std::string report;
  util::Error err = getScanReportFileImpl(StateWithResults("/res"), &report);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(env.calls(), (std::vector<std::string>{"list /res/runs", "list /res/runs/5/scan"}));
  EXPECT_EQ(report, "/res/runs/5/scan/a.json");
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{"warning: duplicate report file found in "
                                                   "/res/runs/5/scan : /res/runs/5/scan/a.json"});
}

}  // namespace
}  // namespace adapter
