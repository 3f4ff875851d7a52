/*
 * Ends the process after flushing standard output, and picks the log writer: with newLog off, the
 * JSON and debug switches have no effect on it.
 */
#include "sdk/adapter.h"

#include <cstdio>
#include <cstdlib>

#include "log/writers.h"

namespace sdk {

void ExitProcess(int status) {
  std::cout.flush();
  std::fflush(stdout);
  std::exit(status);
}

std::shared_ptr<logging::Writer> NewLogWriter(bool newLog, bool jsonLog, bool debug) {
  if (!newLog) return logging::NewSimpleWriter();
  return logging::NewConsoleWriter(
      debug ? static_cast<int>(logging::Level::kDebug) : static_cast<int>(logging::Level::kInfo),
      jsonLog);
}

}  // namespace sdk
