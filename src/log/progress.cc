// The progress line: drawn with a carriage return and "erase to end of
// line" (ESC [ K), which every terminal that is not "dumb" understands.
#include "log/progress.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "log/console.h"
#include "util/format.h"

namespace logging {

ProgressLine::ProgressLine(bool enabled, Sink sink, std::shared_ptr<util::Clock> clock)
    : enabled_(enabled),
      sink_(std::move(sink)),
      clock_(clock ? std::move(clock) : util::SystemClock()) {}

ProgressLine::~ProgressLine() { Clear(); }

void ProgressLine::Show(std::string_view what, int64_t done, int64_t total) {
  if (!enabled_) return;
  std::lock_guard<std::mutex> lock(mu_);
  const util::Clock::TimePoint now = clock_->Now();
  if (drawn_once_ && what == last_what_ && now - last_draw_ < kInterval) return;
  drawn_once_ = true;
  last_draw_ = now;
  last_what_ = what;
  std::string line = total < 0 ? util::Sprintf("\r%s: %d", what, done)
                               : util::Sprintf("\r%s: %d / %d", what, done, total);
  line += "\x1b[K";
  sink_(line);
  shown_ = true;
}

void ProgressLine::Clear() {
  if (!enabled_) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (!shown_) return;
  sink_("\r\x1b[K");
  shown_ = false;
}

bool ProgressWanted(bool stderr_is_terminal, const char* term) {
  return stderr_is_terminal && (term == nullptr || std::strcmp(term, "dumb") != 0);
}

namespace {

std::shared_ptr<util::Clock>& ProgressClock() {
  static std::shared_ptr<util::Clock> clock;
  return clock;
}

}  // namespace

void SetProgressClock(std::shared_ptr<util::Clock> clock) { ProgressClock() = std::move(clock); }

ProgressLine& Progress() {
  // Made on first use and never destroyed, so a log line written while the
  // process winds down still finds it; the line is erased at exit.
  static ProgressLine* const line = [] {
    auto* made = new ProgressLine(
        ProgressWanted(isatty(STDERR_FILENO) == 1, CurrentConsoleSettings().term.c_str()),
        [](std::string_view bytes) {
          std::fwrite(bytes.data(), 1, bytes.size(), stderr);
          std::fflush(stderr);
        },
        ProgressClock());
    std::atexit([] { Progress().Clear(); });
    return made;
  }();
  return *line;
}

}  // namespace logging
