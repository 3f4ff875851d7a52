/*
 * Drives ProgressLine with a hand-moved clock and a sink that records each write, so the redraw
 * interval is tested exactly and without waiting. The expected strings hold the full control
 * sequences, a carriage return before the text and an erase after it. Time stands still unless a
 * test calls Advance.
 */
#include "log/progress.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace logging {
namespace {

using std::chrono::milliseconds;

// A line over a recording sink and a clock the test moves by hand.
struct Fixture {
  std::vector<std::string> writes;
  std::shared_ptr<util::ManualClock> clock = std::make_shared<util::ManualClock>();
  // Declared last because it uses the other two: it is built after the clock exists, and its
  // destructor may still write to `writes`, which is destroyed after it. The sink captures `this`,
  // so a Fixture must stay where it was built.
  ProgressLine line;
  explicit Fixture(bool enabled)
      : line(
            enabled, [this](std::string_view b) { writes.emplace_back(b); }, clock) {}
};

// With the first drawing at 0 ms, the update at 199 is too early, and the new phase at 199 draws
// and restarts the interval. At 349 only 150 ms have passed, so that update is dropped; at 399
// exactly 200 have passed, which is enough. Six updates give four writes.
TEST(ProgressLine, RedrawsInPlaceAtMostFiveTimesASecondWithinAPhase) {
  Fixture f(true);
  f.line.Show("Vulnerable BOM entries read", 1000, 100000);
  f.clock->Advance(milliseconds(199));
  f.line.Show("Vulnerable BOM entries read", 2000, 100000);  // too soon: dropped
  f.line.Show("Upgrade guidance fetched", 7, 10000);         // a new phase shows at once
  f.clock->Advance(milliseconds(150));
  f.line.Show("Upgrade guidance fetched", 8, 10000);  // dropped
  f.clock->Advance(milliseconds(50));
  f.line.Show("Upgrade guidance fetched", 9, 10000);
  f.clock->Advance(milliseconds(500));
  f.line.Show("Components", 12, -1);  // no total known
  EXPECT_EQ(f.writes, (std::vector<std::string>{
                          "\rVulnerable BOM entries read: 1000 / 100000\x1b[K",
                          "\rUpgrade guidance fetched: 7 / 10000\x1b[K",
                          "\rUpgrade guidance fetched: 9 / 10000\x1b[K",
                          "\rComponents: 12\x1b[K",
                      }));
}

// The second Clear writes nothing because the first one marked the line as not shown.
TEST(ProgressLine, ClearErasesOnlyAShownLineOnce) {
  Fixture f(true);
  f.line.Clear();  // nothing shown yet
  EXPECT_TRUE(f.writes.empty());
  f.line.Show("Licence lookups", 1, 600);
  f.line.Clear();
  f.line.Clear();
  EXPECT_EQ(f.writes, (std::vector<std::string>{"\rLicence lookups: 1 / 600\x1b[K", "\r\x1b[K"}));

  // After a clear the line comes back at the next update that is due, not
  // at once: frequent log lines must not turn into frequent redraws.
  f.line.Show("Licence lookups", 2, 600);
  // Clear leaves the time of the last drawing alone, so update 2 was still 0 ms after it and was
  // dropped; update 3 comes at 200 ms and is drawn.
  f.clock->Advance(milliseconds(200));
  f.line.Show("Licence lookups", 3, 600);
  ASSERT_EQ(f.writes.size(), 3u);
  EXPECT_EQ(f.writes[2], "\rLicence lookups: 3 / 600\x1b[K");
}

TEST(ProgressLine, DisabledWritesNothingAtAll) {
  std::vector<std::string> writes;
  {
    Fixture f(false);
    f.line.Show("Vulnerable BOM entries read", 1000, 2000);
    // Moves well past the interval, so the silence can come only from the line being disabled.
    f.clock->Advance(milliseconds(1000));
    f.line.Show("Vulnerable BOM entries read", 2000, 2000);
    f.line.Clear();
    writes = f.writes;
  }
  EXPECT_TRUE(writes.empty());
}

TEST(ProgressLine, EndingErasesTheShownLine) {
  std::vector<std::string> writes;
  {
    // `writes` lives outside the block, so it can be read after the line's destructor has added
    // the erase sequence.
    ProgressLine line(
        true, [&](std::string_view b) { writes.emplace_back(b); },
        std::make_shared<util::ManualClock>());
    line.Show("Upgrade guidance fetched", 1, 2);
  }
  EXPECT_EQ(writes.back(), "\r\x1b[K");
}

// An unset TERM on a terminal still counts as able to show the line.
TEST(ProgressLine, WantedOnlyOnAStandardErrorTerminalThatIsNotDumb) {
  struct Case {
    bool terminal;
    const char* term;
    bool want;
  } cases[] = {
      {true, "xterm-256color", true}, {true, nullptr, true},   {true, "dumb", false},
      {false, "xterm", false},        {false, nullptr, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProgressWanted(c.terminal, c.term), c.want)
        << c.terminal << " TERM=" << (c.term ? c.term : "(unset)");
  }
}

}  // namespace
}  // namespace logging
