// The logger core: a threshold, the writers registered per level and the
// logger's own output (the start-up logger's console line on standard
// output, or nothing after Init). A log call below the threshold costs one
// comparison; otherwise it builds one Entry, fires every writer registered
// for its level and then writes the own output, if any. A failing writer is
// reported on the hook-error stream and the remaining writers still run.
#include "log/logger.h"

#include <cstdlib>
#include <mutex>

#include "log/writers.h"

namespace logging {

struct Logger::Core {
  Level threshold = Level::kInfo;
  std::map<Level, std::vector<std::shared_ptr<Writer>>> writers;
  // Null when the own output is discarded.
  std::shared_ptr<Stream> own_out;
  bool own_color = false;
  std::mutex own_mu;  // serialises the own output only
};

namespace {

std::FILE* g_hook_errors = nullptr;

std::FILE* HookErrors() { return g_hook_errors ? g_hook_errors : stderr; }

void ReportHookError(const char* format, const util::Error& err) {
  std::string line = util::Sprintf(format, err);
  std::FILE* f = HookErrors();
  std::fwrite(line.data(), 1, line.size(), f);
  std::fflush(f);
}

Logger StartupLogger() {
  auto core = std::make_shared<Logger::Core>();
  core->threshold = Level::kInfo;
  core->own_out = StdoutStream();
  core->own_color = StdoutWantsColor();
  return Logger(core, Fields{{"logger", FieldValue::Text("default")}});
}

}  // namespace

const char* LevelName(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  return "unknown";
}

const std::vector<Level>& AllLevels() {
  static const std::vector<Level> levels = {Level::kPanic,   Level::kFatal, Level::kError,
                                            Level::kWarning, Level::kInfo,  Level::kDebug,
                                            Level::kTrace};
  return levels;
}

FieldValue FieldValue::Text(std::string s) {
  FieldValue v;
  v.kind = Kind::kText;
  v.text = std::move(s);
  return v;
}
FieldValue FieldValue::TextList(std::vector<std::string> list) {
  FieldValue v;
  v.kind = Kind::kTextList;
  v.texts = std::move(list);
  return v;
}
FieldValue FieldValue::Mixed(std::vector<std::variant<std::string, int64_t>> list) {
  FieldValue v;
  v.kind = Kind::kMixedList;
  v.mixed = std::move(list);
  return v;
}
FieldValue FieldValue::Int(int64_t n) {
  FieldValue v;
  v.kind = Kind::kInt;
  v.number = n;
  return v;
}
FieldValue FieldValue::Err(util::Error e) {
  FieldValue v;
  v.kind = Kind::kError;
  v.error = std::move(e);
  return v;
}

Logger::Logger(std::shared_ptr<Core> core, Fields fields)
    : core_(std::move(core)), fields_(std::move(fields)) {}

bool Logger::Enabled(Level level) const {
  return static_cast<int>(level) <= static_cast<int>(core_->threshold);
}

void Logger::Log(Level level, std::string_view message) const {
  if (!Enabled(level)) return;
  Entry entry;
  entry.level = level;
  entry.message = std::string(message);
  entry.time = std::chrono::system_clock::now();
  entry.fields = fields_;

  auto it = core_->writers.find(level);
  if (it != core_->writers.end()) {
    for (const auto& writer : it->second) {
      if (util::Error err = writer->Fire(entry)) ReportHookError("Failed to fire hook: %v\n", err);
    }
  }
  if (core_->own_out) {
    std::string line = ConsoleFormatter{core_->own_color}.Format(entry);
    std::lock_guard<std::mutex> lock(core_->own_mu);
    if (util::Error err = core_->own_out->Write(line)) {
      ReportHookError("Failed to write to log, %v\n", err);
    }
  }
}

void Logger::Fatal(std::string_view m) const {
  Log(Level::kFatal, m);
  std::exit(1);
}

Logger Logger::WithField(const std::string& key, FieldValue value) const {
  Fields fields = fields_;
  fields[key] = std::move(value);
  return Logger(core_, std::move(fields));
}

Logger Logger::WithFields(const Fields& more) const {
  Fields fields = fields_;
  for (const auto& [key, value] : more) fields[key] = value;
  return Logger(core_, std::move(fields));
}

Logger& DefaultLogger() {
  static Logger logger = StartupLogger();
  return logger;
}

void Init(const std::string& name, std::vector<std::shared_ptr<Writer>> writers) {
  auto core = std::make_shared<Logger::Core>();
  core->threshold = Level::kDebug;
  for (auto& writer : writers) {
    if (!writer) continue;
    for (Level level : writer->Levels()) core->writers[level].push_back(writer);
  }
  DefaultLogger() = Logger(core, Fields{{"logger", FieldValue::Text(name)}});
}

void SetHookErrorStream(std::FILE* stream) { g_hook_errors = stream; }

}  // namespace logging
