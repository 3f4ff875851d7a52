/*
 * Checks the time layout and the console line by comparing whole strings, mostly from tables of
 * cases. ZoneScope fixes the time zone, since the formatted time depends on TZ, and entries made
 * by MakeEntry share the time kNoon, so their expected lines all begin with the same text.
 */
#include <gtest/gtest.h>

#include "log/writers.h"
#include "testing/test_stream.h"

namespace logging {
namespace {

const auto kNoon = UtcTime(2024, 3, 5, 12, 7, 9);

// The fraction cases show digits being cut, not rounded, and the 1969 case covers a negative time.
// In a POSIX zone string the offset counts west of UTC, so "<+03>-3" lies three hours east and
// 12:07 becomes 15:07, while "<-0330>3:30" gives 08:37.
TEST(FormatLogTime, LayoutFractionAndZone) {
  struct Case {
    const char* tz;
    std::chrono::system_clock::time_point t;
    const char* want;
  } cases[] = {
      {"UTC", kNoon, "2024-03-05 12:07:09.0000 UTC"},
      {"UTC", UtcTime(2024, 3, 5, 12, 7, 9, 999990000), "2024-03-05 12:07:09.9999 UTC"},
      {"UTC", UtcTime(2024, 3, 5, 12, 7, 9, 999999999), "2024-03-05 12:07:09.9999 UTC"},
      {"UTC", UtcTime(2024, 3, 5, 12, 7, 9, 120000), "2024-03-05 12:07:09.0001 UTC"},
      {"UTC", UtcTime(1969, 12, 31, 23, 59, 59, 500000000), "1969-12-31 23:59:59.5000 UTC"},
      {"America/New_York", kNoon, "2024-03-05 07:07:09.0000 EST"},
      {"America/New_York", UtcTime(2024, 7, 1, 12, 0, 0), "2024-07-01 08:00:00.0000 EDT"},
      {"EST5EDT,M3.2.0,M11.1.0", UtcTime(2024, 7, 1, 12, 0, 0), "2024-07-01 08:00:00.0000 EDT"},
      // Zones without a name of their own show the offset.
      {"<+03>-3", kNoon, "2024-03-05 15:07:09.0000 +0300"},
      {"<-0330>3:30", kNoon, "2024-03-05 08:37:09.0000 -0330"},
      {"Asia/Dubai", kNoon, "2024-03-05 16:07:09.0000 +0400"},
  };
  for (const auto& c : cases) {
    // Each case sets its own zone, which works because FormatLogTime reads TZ again at every call.
    ZoneScope zone(c.tz);
    // The zone is printed on failure to tell which case broke.
    EXPECT_EQ(FormatLogTime(c.t), c.want) << c.tz;
  }
}

// Without `fields` the entry has no "logger" field, which is how the "unknown" name is reached.
Entry MakeEntry(Level level, std::string message, Fields fields = {}) {
  Entry e;
  e.level = level;
  e.message = std::move(message);
  e.time = kNoon;
  e.fields = std::move(fields);
  return e;
}

Fields Named(const char* name) { return {{"logger", FieldValue::Text(name)}}; }

// Besides plain lines, these cases cover a number as logger name, a percent sign that must not be
// read as a format, and level 9, which lies outside the enum and is shown as UNKNOWN.
TEST(ConsoleFormatter, Lines) {
  ZoneScope zone("UTC");
  const std::string t = "2024-03-05 12:07:09.0000 UTC";
  struct Case {
    Entry entry;
    std::string want;
  } cases[] = {
      {MakeEntry(Level::kWarning, "disk low", Named("Quarmond SCA Results")),
       t + " [Quarmond SCA Results] WARNING: disk low\n"},
      {MakeEntry(Level::kInfo, "ends in newline\n", Named("a")),
       t + " [a] INFO: ends in newline\n"},
      // Outside text in a message or a name cannot end the line or drive
      // the terminal: controls but tab are escaped, a final line feed kept.
      {MakeEntry(Level::kInfo, "two\n\n", Named("a")), t + " [a] INFO: two\\n\n"},
      {MakeEntry(Level::kError, "id a\x1b[2J\r\n::error::forged\x7f\tb\x01", Named("a\nb")),
       t + " [a\\nb] ERROR: id a\\x1b[2J\\r\\n::error::forged\\x7f\tb\\x01\n"},
      {MakeEntry(Level::kError, "", Named("a")), t + " [a] ERROR: \n"},
      {MakeEntry(Level::kDebug, "m"), t + " [unknown] DEBUG: m\n"},
      {MakeEntry(Level::kTrace, "m", {{"logger", FieldValue::Int(7)}}), t + " [7] TRACE: m\n"},
      {MakeEntry(Level::kPanic, "100% done", Named("a")), t + " [a] PANIC: 100% done\n"},
      {MakeEntry(static_cast<Level>(9), "m", Named("a")), t + " [a] UNKNOWN: m\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ConsoleFormatter{}.Format(c.entry), c.want);
}

// Empty text and an empty list differ: "" splits into one empty piece and shows " []", while a
// list without items adds nothing. Blanks around a piece are kept, numbers in a mixed list are
// dropped, and a number or error as the whole field counts as no extras.
TEST(ConsoleFormatter, ExtrasPart) {
  ZoneScope zone("UTC");
  using Mixed = std::vector<std::variant<std::string, int64_t>>;
  struct Case {
    FieldValue extras;
    const char* want;
  } cases[] = {
      {FieldValue::Text("a,b"), " [a] [b]"},
      {FieldValue::Text(""), " []"},
      {FieldValue::Text(" a,,b "), " [ a] [] [b ]"},
      {FieldValue::TextList({"x", "y"}), " [x] [y]"},
      {FieldValue::TextList({}), ""},
      {FieldValue::Mixed(Mixed{"x", int64_t{3}, "y"}), " [x] [y]"},
      {FieldValue::Mixed(Mixed{int64_t{3}}), ""},
      {FieldValue::Int(3), ""},
      {FieldValue::Err(util::Error::New("e")), ""},
  };
  for (const auto& c : cases) {
    Fields f = Named("n");
    // The name stays set beside the extras, so the expected text also fixes their order: name,
    // extras, level.
    f["extras"] = c.extras;
    EXPECT_EQ(ConsoleFormatter{}.Format(MakeEntry(Level::kInfo, "m", f)),
              std::string("2024-03-05 12:07:09.0000 UTC [n]") + c.want + " INFO: m\n");
  }
}

// Runs with colour on, so the last three levels prove that they stay plain even then. The reset
// comes before the colon, leaving the message uncoloured.
TEST(ConsoleFormatter, ColourOnlyForErrorAndWarningLevels) {
  ZoneScope zone("UTC");
  struct Case {
    Level level;
    const char* shown;
  } cases[] = {
      {Level::kPanic, "\x1b[31mPANIC\x1b[0m"},
      {Level::kFatal, "\x1b[31mFATAL\x1b[0m"},
      {Level::kError, "\x1b[31mERROR\x1b[0m"},
      {Level::kWarning, "\x1b[33mWARNING\x1b[0m"},
      {Level::kInfo, "INFO"},
      {Level::kDebug, "DEBUG"},
      {Level::kTrace, "TRACE"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConsoleFormatter{true}.Format(MakeEntry(c.level, "m", Named("n"))),
              std::string("2024-03-05 12:07:09.0000 UTC [n] ") + c.shown + ": m\n");
  }
}

}  // namespace
}  // namespace logging
