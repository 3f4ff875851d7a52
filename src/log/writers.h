// The writers that Init registers and the line formats they use.
//
// - commonWriter: the level-filtered console writer, over standard output,
//   formatting each entry as a console line (ConsoleFormatter) or as a JSON
//   line. Made by NewConsoleWriter.
// - simpleWriter: the plain message writer: every level, the bare message and
//   a newline when the message has none.
// Both text forms show outside text made harmless (shown_text.h).
#ifndef QSR_LOG_WRITERS_H_
#define QSR_LOG_WRITERS_H_

#include <cstdio>
#include <memory>
#include <string>

#include "log/logger.h"

namespace logging {

// An output stream for the writers; the default writes to standard output.
// Streams are shared: the one standard output stream of the process is held
// by the start-up logger and by every writer made without a stream of its
// own, and a test keeps the stream it hands a writer to read it back.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual util::Error Write(std::string_view bytes) = 0;
};
std::shared_ptr<Stream> StdoutStream();

// Whether standard output is an interactive terminal.
bool StdoutIsTerminal();

// Whether console lines are coloured: only on a terminal, and not when
// NO_COLOR holds any non-empty value or TERM is "dumb" (the convention of
// command-line tools). The arguments are the variables' values, null when
// unset.
bool ColorWanted(bool is_terminal, const char* no_color, const char* term);
// ColorWanted for standard output and the console settings (console.h).
bool StdoutWantsColor();

// The console line "%s [%s]%s %s: %s" (time, logger name, extras, level,
// message), newline-terminated; with colour, error levels red and warning
// yellow.
struct ConsoleFormatter {
  bool Color = false;
  std::string Format(const Entry& entry) const;
};

// The JSON line: the entry's fields, "level", "msg" and "time", keys in byte
// order, on one line with a newline.
std::string FormatJSONLine(const Entry& entry);

// The time layout of both forms: "2006-01-02 15:04:05.0000 MST" in local time.
std::string FormatLogTime(std::chrono::system_clock::time_point t);

// The level-filtered console writer over standard output (or `out` in tests).
std::shared_ptr<Writer> NewConsoleWriter(int threshold, bool json,
                                         std::shared_ptr<Stream> out = nullptr);
// The plain message writer over standard output (or `out` in tests).
std::shared_ptr<Writer> NewSimpleWriter(std::shared_ptr<Stream> out = nullptr);

}  // namespace logging

#endif  // QSR_LOG_WRITERS_H_
