/*
 * Keeps the process's one ConsoleSettings in a function-local static, so a read before the first
 * set finds empty strings.
 */
#include "log/console.h"

namespace logging {
namespace {

ConsoleSettings& Settings() {
  static ConsoleSettings settings;
  return settings;
}

}  // namespace

void SetConsoleSettings(const ConsoleSettings& settings) { Settings() = settings; }

const ConsoleSettings& CurrentConsoleSettings() { return Settings(); }

}  // namespace logging
