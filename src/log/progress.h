// A progress line for a person watching a long run at a terminal.
//
// Long phases (reading listing pages, fetching guidance, looking up
// licences) call ShowProgress where each answer is consumed. When standard
// error is a terminal whose TERM is not "dumb", that shows one line there,
// "<what>: <done> / <total>", redrawn in place (carriage return, text,
// erase to the end of the line) at most five times a second within a phase;
// the first update of a new phase shows at once. In a pipe, a
// file or a dumb terminal nothing at all is written. Standard output, the
// log lines and the state document never change.
//
// The line is erased before anything is written to standard output (both
// usually share the screen, so a log line would otherwise run on from the
// progress text) and when the process ends; the next update after a log line
// redraws it once its time comes.
#ifndef QSR_LOG_PROGRESS_H_
#define QSR_LOG_PROGRESS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "util/clock.h"

namespace logging {

class ProgressLine {
 public:
  using Sink = std::function<void(std::string_view bytes)>;

  // The shortest time between two drawings of the line.
  static constexpr std::chrono::milliseconds kInterval{200};

  // A line that writes to `sink` when `enabled`, timed by `clock` (the
  // system clock when null). The clock is shared with the run's Env and the
  // client it makes, so the line and the waits read one time.
  ProgressLine(bool enabled, Sink sink, std::shared_ptr<util::Clock> clock);
  ~ProgressLine();  // erases the line
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Shows "<what>: <done> / <total>" ("<what>: <done>" when total is
  // negative), unless the line was drawn for the same `what` less than
  // kInterval ago.
  void Show(std::string_view what, int64_t done, int64_t total);
  // Erases the line if it is shown.
  void Clear();

 private:
  bool enabled_;
  Sink sink_;
  std::shared_ptr<util::Clock> clock_;
  std::mutex mu_;
  bool shown_ = false;
  bool drawn_once_ = false;
  std::string last_what_;
  util::Clock::TimePoint last_draw_;
};

// Whether a progress line belongs on standard error: it is a terminal and
// TERM (null when unset) is not "dumb".
bool ProgressWanted(bool stderr_is_terminal, const char* term);

// Sets the clock the process's progress line is timed by; called once,
// before the first update, as the console settings are. Until then, and
// when null, it is the system clock.
void SetProgressClock(std::shared_ptr<util::Clock> clock);

// The process's progress line on standard error, made on first use with
// the TERM of the console settings (console.h) and the clock set above.
ProgressLine& Progress();
inline void ShowProgress(std::string_view what, int64_t done, int64_t total) {
  Progress().Show(what, done, total);
}
inline void ClearProgress() { Progress().Clear(); }

}  // namespace logging

#endif  // QSR_LOG_PROGRESS_H_
