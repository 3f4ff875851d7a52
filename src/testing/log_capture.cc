/*
 * Puts a collecting writer behind the process-wide logger for as long as a LogCapture lives. Fire
 * appends under the sink's mutex, and Entries copies the list under that same mutex, so Lines and
 * Messages work on their own copy with the lock released.
 */
#include "testing/log_capture.h"

namespace testsupport {

struct LogCapture::Sink : logging::Writer {
  std::vector<logging::Level> Levels() const override { return logging::AllLevels(); }
  util::Error Fire(const logging::Entry& entry) override {
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back({entry.level, entry.message});
    return {};
  }
  mutable std::mutex mu;
  std::vector<CapturedLine> lines;
};

// previous_ is copied before the body runs Init; taken later, it would hold the capturing logger.
LogCapture::LogCapture() : sink_(std::make_shared<Sink>()), previous_(logging::DefaultLogger()) {
  logging::Init("test", {sink_});
}

// Captures that overlap must end in reverse order, since each puts back the logger it found.
LogCapture::~LogCapture() { logging::DefaultLogger() = previous_; }

std::vector<CapturedLine> LogCapture::Entries() const {
  std::lock_guard<std::mutex> lock(sink_->mu);
  return sink_->lines;
}

std::vector<std::string> LogCapture::Lines() const {
  std::vector<std::string> out;
  for (const CapturedLine& l : Entries())
    out.push_back(std::string(logging::LevelName(l.level)) + ": " + l.message);
  return out;
}

std::vector<std::string> LogCapture::Messages(logging::Level level) const {
  std::vector<std::string> out;
  for (const CapturedLine& l : Entries())
    if (l.level == level) out.push_back(l.message);
  return out;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(sink_->mu);
  sink_->lines.clear();
}

}  // namespace testsupport
