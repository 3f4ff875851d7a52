// What the environment says about the console, for the colour of log lines
// (writers.h) and the progress line (progress.h). The program reads it once
// at start-up and sets it here before the first line is written; until then
// both variables count as unset.
#ifndef QSR_LOG_CONSOLE_H_
#define QSR_LOG_CONSOLE_H_

#include <string>

namespace logging {

struct ConsoleSettings {
  std::string no_color;  // NO_COLOR; empty when unset, which counts the same
  std::string term;      // TERM; empty when unset, which counts the same
};

// Sets the settings of this process; called once, before other threads run.
void SetConsoleSettings(const ConsoleSettings& settings);
// The settings last set, or the defaults.
const ConsoleSettings& CurrentConsoleSettings();

}  // namespace logging

#endif  // QSR_LOG_CONSOLE_H_
