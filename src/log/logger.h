// The process-wide logger.
//
// Every part of the program logs through DefaultLogger(), or through the free
// functions below that forward to it. From program start until Init it is
// the start-up logger (threshold "info", console lines on standard output,
// field "logger" = "default"); Init replaces it once with a logger whose own
// output is discarded and whose visible output comes from its writers.
//
//   logging::Infof("Bearer token retrieved successfully");
//   logging::Warnf("duplicate report file found in %s : %s", dir, path);
#ifndef QSR_LOG_LOGGER_H_
#define QSR_LOG_LOGGER_H_

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.h"
#include "util/format.h"

namespace logging {

// Levels from most to least severe; a level passes a threshold when its
// number is not greater than the threshold's.
enum class Level : int {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6
};

// "panic", "fatal", "error", "warning", "info", "debug", "trace"; "unknown" otherwise.
const char* LevelName(Level level);
// All seven levels, most severe first.
const std::vector<Level>& AllLevels();

// A field value attached to a logger: text, a list of text, a list of values
// of mixed kinds (text or numbers), a number, or an error (shown as its text).
struct FieldValue {
  enum class Kind { kText, kTextList, kMixedList, kInt, kError };
  Kind kind = Kind::kText;
  std::string text;
  std::vector<std::string> texts;                         // kTextList
  std::vector<std::variant<std::string, int64_t>> mixed;  // kMixedList
  int64_t number = 0;
  util::Error error;

  static FieldValue Text(std::string s);
  static FieldValue TextList(std::vector<std::string> list);
  static FieldValue Mixed(std::vector<std::variant<std::string, int64_t>> list);
  static FieldValue Int(int64_t n);
  static FieldValue Err(util::Error e);
};
using Fields = std::map<std::string, FieldValue>;

// One log call.
struct Entry {
  Level level = Level::kInfo;
  std::string message;
  std::chrono::system_clock::time_point time;
  Fields fields;
};

// A destination registered for some levels; Fire writes one entry.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual std::vector<Level> Levels() const = 0;
  virtual util::Error Fire(const Entry& entry) = 0;
};

class Logger {
 public:
  struct Core;  // threshold, writers, own output; shared by derived loggers
  Logger(std::shared_ptr<Core> core, Fields fields);

  void Log(Level level, std::string_view message) const;
  template <class... A>
  void Logf(Level level, std::string_view format, const A&... args) const {
    if (Enabled(level)) Log(level, util::Sprintf(format, args...));
  }

  void Debug(std::string_view m) const { Log(Level::kDebug, m); }
  void Info(std::string_view m) const { Log(Level::kInfo, m); }
  void Warn(std::string_view m) const { Log(Level::kWarning, m); }
  void Error(std::string_view m) const { Log(Level::kError, m); }
  void Error(const util::Error& e) const { Log(Level::kError, e.message()); }
  // Logs at "fatal", then ends the process with status 1.
  [[noreturn]] void Fatal(std::string_view m) const;

  template <class... A>
  void Debugf(std::string_view f, const A&... a) const {
    Logf(Level::kDebug, f, a...);
  }
  template <class... A>
  void Infof(std::string_view f, const A&... a) const {
    Logf(Level::kInfo, f, a...);
  }
  template <class... A>
  void Warnf(std::string_view f, const A&... a) const {
    Logf(Level::kWarning, f, a...);
  }
  template <class... A>
  void Errorf(std::string_view f, const A&... a) const {
    Logf(Level::kError, f, a...);
  }
  template <class... A>
  [[noreturn]] void Fatalf(std::string_view f, const A&... a) const {
    Fatal(util::Sprintf(f, a...));
  }

  Logger WithField(const std::string& key, FieldValue value) const;
  Logger WithFields(const Fields& more) const;

  // True when an entry of this level would reach the logger's threshold.
  bool Enabled(Level level) const;

 private:
  std::shared_ptr<Core> core_;
  Fields fields_;
};

// The process-wide logger.
Logger& DefaultLogger();

// Replaces DefaultLogger with a fresh logger of threshold "debug" whose own
// output is discarded, with each writer registered for its Levels(), and the
// field "logger" set to `name`. Writers are shared: one writer sits in the
// list of every level it takes, and whoever made it may keep it to read
// back what it was given, also after the logger is replaced
// (testing/log_capture.h).
void Init(const std::string& name, std::vector<std::shared_ptr<Writer>> writers);

// Where the logger reports a failing writer ("Failed to fire hook: %v").
// Standard error unless a test replaces it; null restores standard error.
void SetHookErrorStream(std::FILE* stream);

// Forwarders to DefaultLogger().
template <class... A>
void Debugf(std::string_view f, const A&... a) {
  DefaultLogger().Debugf(f, a...);
}
template <class... A>
void Infof(std::string_view f, const A&... a) {
  DefaultLogger().Infof(f, a...);
}
template <class... A>
void Warnf(std::string_view f, const A&... a) {
  DefaultLogger().Warnf(f, a...);
}
template <class... A>
void Errorf(std::string_view f, const A&... a) {
  DefaultLogger().Errorf(f, a...);
}
inline void Debug(std::string_view m) { DefaultLogger().Debug(m); }
inline void Info(std::string_view m) { DefaultLogger().Info(m); }
inline void Warn(std::string_view m) { DefaultLogger().Warn(m); }
inline void Error(std::string_view m) { DefaultLogger().Error(m); }
inline void Error(const util::Error& e) { DefaultLogger().Error(e); }

}  // namespace logging

#endif  // QSR_LOG_LOGGER_H_
