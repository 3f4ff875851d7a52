/*
 * Checks the process-wide logger from the outside: Init installs a set of writers, the logging
 * calls run, and the tests inspect what those writers or streams received. RecordingWriter keeps
 * whole entries for checks on levels, fields and times, while CaptureStream sits under the real
 * writers for checks on the text. Init changes state shared by the process, so each LoggerTest
 * case calls it before logging, and the two cases that end the process run in a child.
 */
#include "log/logger.h"

#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "log/writers.h"
#include "testing/test_stream.h"

namespace logging {
namespace {

// Records the entries it is fired with, optionally failing each one.
class RecordingWriter : public Writer {
 public:
  // The default `fail` is an empty error, which the logger takes as success.
  explicit RecordingWriter(std::vector<Level> levels, util::Error fail = {})
      : levels_(std::move(levels)), fail_(std::move(fail)) {}
  std::vector<Level> Levels() const override { return levels_; }
  util::Error Fire(const Entry& entry) override {
    // The entry is kept before the result is given, so a failing writer still shows how often it
    // was fired.
    entries.push_back(entry);
    return fail_;
  }
  std::vector<Entry> entries;

 private:
  std::vector<Level> levels_;
  util::Error fail_;
};

// Reads back everything written to a temporary C stream.
std::string ReadAll(std::FILE* f) {
  std::fflush(f);
  // Writing and reading share one file position, so without the rewind the read would start at the
  // end and give nothing.
  std::rewind(f);
  std::string text;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  return text;
}

// The "threadsafe" style starts the test binary anew for the child, so DefaultLogger() is seen
// there in its startup state even when other tests have called Init in the parent.
TEST(StartupLogger, InfoThresholdConsoleLinesOnStdout) {
  // Runs in a fresh process so the logger has not been replaced by Init yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Standard output is flushed first, so text buffered earlier goes to the old target, and then
  // dup2 points descriptor 1 at the temporary file. The date, a space, the time and four decimals
  // take 10 + 1 + 8 + 1 + 4 = 24 characters, so the fixed part of the line is compared from offset
  // 24. Comparing the whole rest also proves that the debug line is absent. Status 3 marks a
  // failed check, and the copy on stderr shows the text that caused it.
  EXPECT_EXIT(
      {
        setenv("TZ", "UTC", 1);
        std::FILE* captured = std::tmpfile();
        std::fflush(stdout);
        dup2(fileno(captured), STDOUT_FILENO);
        Logger& log = DefaultLogger();
        bool levels_ok = log.Enabled(Level::kInfo) && !log.Enabled(Level::kDebug);
        Debugf("hidden %d", 1);
        Infof("shown %d", 2);
        std::string text = ReadAll(captured);
        // "YYYY-MM-DD HH:MM:SS.ffff UTC [default] INFO: shown 2\n"
        bool line_ok = text.size() > 24 && text.substr(24) == " UTC [default] INFO: shown 2\n";
        std::fprintf(stderr, "%s", text.c_str());
        std::exit(levels_ok && line_ok ? 0 : 3);
      },
      testing::ExitedWithCode(0), "");
}

// Sends the logger's reports of failed writers to a temporary file, so a test can compare them
// exactly, or require that there are none.
class LoggerTest : public testing::Test {
 protected:
  void SetUp() override {
    hook_errors_ = std::tmpfile();
    SetHookErrorStream(hook_errors_);
  }
  void TearDown() override {
    // The logger lets go of the stream before it is closed; otherwise a later report could go to a
    // closed FILE.
    SetHookErrorStream(nullptr);
    std::fclose(hook_errors_);
  }
  std::FILE* hook_errors_ = nullptr;
};

// Of the three calls, `all` receives the debug and the error entry, and `errors_only` just the
// error, since a writer is fired only for the levels it gave from Levels().
TEST_F(LoggerTest, InitRegistersWritersPerLevelWithDebugThreshold) {
  auto errors_only = std::make_shared<RecordingWriter>(std::vector<Level>{Level::kError});
  auto all = std::make_shared<RecordingWriter>(AllLevels());
  Init("Quarmond SCA Results", {errors_only, all});

  // The two clock readings enclose the logging calls, so the entry's time can be checked without a
  // fixed clock.
  auto before = std::chrono::system_clock::now();
  Debugf("skip %s", "x");
  Error("bad");
  DefaultLogger().Logf(Level::kTrace, "never %d", 1);  // below the logger's own threshold
  auto after = std::chrono::system_clock::now();

  // ASSERT stops the test here on a wrong count; the indexing below would otherwise read past the
  // end of the vector.
  ASSERT_EQ(all->entries.size(), 2u);
  EXPECT_EQ(all->entries[0].level, Level::kDebug);
  EXPECT_EQ(all->entries[0].message, "skip x");
  EXPECT_EQ(all->entries[1].message, "bad");
  ASSERT_EQ(errors_only->entries.size(), 1u);
  EXPECT_EQ(errors_only->entries[0].level, Level::kError);

  const Entry& e = all->entries[1];
  // The name given to Init travels with the entry as the field "logger".
  EXPECT_EQ(e.fields.at("logger").text, "Quarmond SCA Results");
  EXPECT_GE(e.time, before);
  EXPECT_LE(e.time, after);
  EXPECT_EQ(ReadAll(hook_errors_), "");
}

// The failing writer is listed first, so the two entries in `good` show that an error does not
// stop the writers after it. Two messages give two report lines: failures are neither merged nor
// do they switch the writer off.
TEST_F(LoggerTest, FailingWriterIsReportedAndOthersStillRun) {
  auto failing = std::make_shared<RecordingWriter>(AllLevels(), util::Error::New("pipe closed"));
  auto good = std::make_shared<RecordingWriter>(AllLevels());
  Init("a", {failing, good});
  Warnf("first");
  Infof("second");
  EXPECT_EQ(failing->entries.size(), 2u);
  EXPECT_EQ(good->entries.size(), 2u);
  EXPECT_EQ(ReadAll(hook_errors_),
            "Failed to fire hook: pipe closed\nFailed to fire hook: pipe closed\n");
}

TEST_F(LoggerTest, WriterThresholdsDecideWhatIsShown) {
  // Threshold 4 of the console writer drops debug; the simple writer shows it.
  auto console_out = std::make_shared<CaptureStream>();
  // Level numbers grow with detail: info is 4 and passes the threshold, debug is 5 and does not.
  Init("a", {NewConsoleWriter(4, false, console_out)});
  Debug("quiet");
  EXPECT_TRUE(console_out->writes.empty());
  Info("loud");
  ASSERT_EQ(console_out->writes.size(), 1u);
  // The line begins with the current time, so only the part after it is searched for.
  EXPECT_NE(console_out->writes[0].find(" [a] INFO: loud\n"), std::string::npos);

  auto simple_out = std::make_shared<CaptureStream>();
  Init("a", {NewSimpleWriter(simple_out)});
  Debug("quiet");
  DefaultLogger().Error(util::Errorf("wrapped: %w", util::Error::New("cause")));
  // The simple writer adds the newline to each message, and the wrapped error is shown with its
  // cause in place of %w.
  EXPECT_EQ(simple_out->Text(), "quiet\nwrapped: cause\n");
}

// Deriving a logger gives a new one and leaves its parent as it was. The entry counts follow from
// that: "logger" and "extras" make 2 fields for `derived`, while the default logger still has only
// "logger".
TEST_F(LoggerTest, WithFieldsAddToTheLoggersFields) {
  auto w = std::make_shared<RecordingWriter>(AllLevels());
  Init("base", {w});
  Logger derived = DefaultLogger().WithField("extras", FieldValue::Text("x,y"));
  // "logger" is already set by Init, so this value replaces it, whereas "n" is added.
  Logger renamed =
      derived.WithFields({{"logger", FieldValue::Text("other")}, {"n", FieldValue::Int(3)}});
  derived.Info("one");
  renamed.Info("two");
  DefaultLogger().Info("three");
  ASSERT_EQ(w->entries.size(), 3u);
  EXPECT_EQ(w->entries[0].fields.size(), 2u);
  EXPECT_EQ(w->entries[0].fields.at("extras").text, "x,y");
  EXPECT_EQ(w->entries[1].fields.at("logger").text, "other");
  EXPECT_EQ(w->entries[1].fields.at("n").number, 3);
  EXPECT_EQ(w->entries[2].fields.size(), 1u);  // the parent is unchanged
}

// A death test can match only the child's standard error, so this stream sends the log text there
// instead of to standard output.
class StderrStream : public Stream {
 public:
  util::Error Write(std::string_view b) override {
    std::fwrite(b.data(), 1, b.size(), stderr);
    return util::Error();
  }
};

// Fatalf has to write its message before it ends the process: the status shows the exit, and the
// matched text shows that the message got out first.
TEST(LoggerDeathTest, FatalLogsThenExitsWithOne) {
  EXPECT_EXIT(
      {
        Init("a", {NewSimpleWriter(std::make_shared<StderrStream>())});
        DefaultLogger().Fatalf("cannot go on: %d", 7);
      },
      testing::ExitedWithCode(1), "cannot go on: 7\n");
}

}  // namespace
}  // namespace logging
