// Captures what the process-wide logger logs during a test.
//
//   testsupport::LogCapture logs;        // installs itself via logging::Init
//   ... code under test logs ...
//   EXPECT_EQ(logs.Lines(), (std::vector<std::string>{"info: Request to X service failed"}));
//
// The constructor replaces DefaultLogger by logging::Init("test", {writer})
// (threshold "debug"); the destructor puts back the logger that was there
// before. Entries of every level are kept in the order they were logged.
#ifndef QSR_TESTING_LOG_CAPTURE_H_
#define QSR_TESTING_LOG_CAPTURE_H_

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/logger.h"

namespace testsupport {

struct CapturedLine {
  logging::Level level;
  std::string message;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedLine> Entries() const;
  // Each entry as "<level name>: <message>", e.g. "warning: boom".
  std::vector<std::string> Lines() const;
  // The messages of one level only.
  std::vector<std::string> Messages(logging::Level level) const;
  void Clear();

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
  logging::Logger previous_;
};

}  // namespace testsupport

#endif  // QSR_TESTING_LOG_CAPTURE_H_
