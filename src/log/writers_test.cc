/*
 * Tests the writers one at a time, without a logger: Fire is called directly with a made-up entry
 * and CaptureStream records each Write as its own string. That makes the number of writes part of
 * what is checked, along with the text and the error handed back. Entries carry a fixed UTC time,
 * so a test that compares the formatted time also fixes the zone.
 */
#include "log/writers.h"

#include <gtest/gtest.h>

#include "testing/test_stream.h"

namespace logging {
namespace {

Entry MakeEntry(Level level, std::string message) {
  Entry e;
  e.level = level;
  e.message = std::move(message);
  e.time = UtcTime(2024, 3, 5, 12, 7, 9);
  e.fields = {{"logger", FieldValue::Text("adapter")}};
  return e;
}

// Threshold 4 covers levels 0 to 4 and threshold 5 adds debug, giving six. Values outside the
// range are accepted: -1 lets nothing through and 99 lets everything through.
TEST(ConsoleWriter, LevelsUpToThreshold) {
  auto info = NewConsoleWriter(4, false);
  EXPECT_EQ(info->Levels(), (std::vector<Level>{Level::kPanic, Level::kFatal, Level::kError,
                                                Level::kWarning, Level::kInfo}));
  auto debug = NewConsoleWriter(5, true);
  EXPECT_EQ(debug->Levels().size(), 6u);
  EXPECT_EQ(debug->Levels().back(), Level::kDebug);
  EXPECT_TRUE(NewConsoleWriter(-1, false)->Levels().empty());
  EXPECT_EQ(NewConsoleWriter(99, false)->Levels(), AllLevels());
}

TEST(ConsoleWriter, FiresOneWriteInTheChosenForm) {
  // Log times are formatted in local time, so the zone is set for the length of the test to make
  // the expected JSON text hold on every machine.
  ZoneScope zone("UTC");
  Entry e = MakeEntry(Level::kInfo, "hello");
  auto out = std::make_shared<CaptureStream>();
  // An error converts to true, so ASSERT_FALSE here means that the write succeeded.
  ASSERT_FALSE(NewConsoleWriter(4, false, out)->Fire(e));
  ASSERT_FALSE(NewConsoleWriter(4, true, out)->Fire(e));
  ASSERT_EQ(out->writes.size(), 2u);
  // Colour follows standard output, so compare with the formatter itself.
  EXPECT_EQ(out->writes[0], ConsoleFormatter{StdoutWantsColor()}.Format(e));
  EXPECT_EQ(out->writes[1], FormatJSONLine(e));
  EXPECT_EQ(
      out->writes[1],
      R"({"level":"info","logger":"adapter","msg":"hello","time":"2024-03-05 12:07:09.0000 UTC"})"
      "\n");
}

// Only the exact value "dumb" turns colour off, so "dumb-ish" keeps it, and the text in NO_COLOR
// is not read as a yes or no.
TEST(ConsoleWriter, ColourOnlyOnATerminalThatWantsIt) {
  struct Case {
    bool terminal;
    const char* no_color;
    const char* term;
    bool want;
  } cases[] = {
      {true, nullptr, "xterm-256color", true},
      {true, nullptr, nullptr, true},
      {true, "", "xterm", true},  // set but empty means "not set"
      {true, "1", "xterm", false},
      {true, "false", "xterm", false},  // any non-empty value, even this one
      {true, nullptr, "dumb", false},
      {true, nullptr, "dumb-ish", true},
      {false, nullptr, "xterm", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ColorWanted(c.terminal, c.no_color, c.term), c.want)
        << c.terminal << " NO_COLOR=" << (c.no_color ? c.no_color : "(unset)")
        << " TERM=" << (c.term ? c.term : "(unset)");
  }
}

TEST(ConsoleWriter, GivesTheWriteError) {
  auto out = std::make_shared<CaptureStream>();
  out->fail_all = true;
  util::Error err = NewConsoleWriter(4, false, out)->Fire(MakeEntry(Level::kError, "x"));
  // The number in the message is the index of the failed write, counted from 0.
  EXPECT_EQ(err.message(), "disk full #0");
}

// The writes are compared one by one: a message without a final newline gives two, one that
// already ends in it gives one, and an empty message still gives an empty write and then the
// newline. Inner control characters appear as escapes, so they cannot start a second line.
TEST(SimpleWriter, WritesTheBareMessage) {
  struct Case {
    const char* message;
    std::vector<std::string> writes;
  } cases[] = {
      {"plain", {"plain", "\n"}},
      {"has newline\n", {"has newline\n"}},
      {"", {"", "\n"}},
      {"a\nb", {"a\\nb", "\n"}},
      {"x\r\x1b[1A::warning::y\n", {"x\\r\\x1b[1A::warning::y\n"}},
  };
  for (const auto& c : cases) {
    auto out = std::make_shared<CaptureStream>();
    auto w = NewSimpleWriter(out);
    EXPECT_EQ(w->Levels(), AllLevels());
    ASSERT_FALSE(w->Fire(MakeEntry(Level::kDebug, c.message)));
    EXPECT_EQ(out->writes, c.writes) << c.message;
  }
}

// "m" takes two writes, 0 for the message and 1 for the newline. When both fail, the error of
// write 0 is the one returned.
TEST(SimpleWriter, ReportsTheFirstFailedWrite) {
  struct Case {
    std::set<size_t> failing;
    const char* want;
  } cases[] = {
      {{0}, "disk full #0"},  // the newline still goes out, the message's error is kept
      {{1}, "disk full #1"},
      {{0, 1}, "disk full #0"},
  };
  for (const auto& c : cases) {
    auto out = std::make_shared<CaptureStream>();
    out->failing = c.failing;
    util::Error err = NewSimpleWriter(out)->Fire(MakeEntry(Level::kInfo, "m"));
    EXPECT_EQ(err.message(), c.want);
    // Two writes in each case show that a failed message does not hold back the newline.
    EXPECT_EQ(out->writes.size(), 2u);
  }
}

}  // namespace
}  // namespace logging
