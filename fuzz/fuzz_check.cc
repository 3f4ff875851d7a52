/*
 * Sets up logging for fuzz runs: QuietLogging installs a sink that takes entries of all levels, so
 * the formatting code runs on fuzzed text too.
 */
#include "fuzz_check.h"

#include <memory>

#include "log/logger.h"
#include "log/writers.h"

namespace fuzz {

namespace {

class FormattingSink : public logging::Writer {
 public:
  std::vector<logging::Level> Levels() const override { return logging::AllLevels(); }
  util::Error Fire(const logging::Entry& entry) override {
    std::string line = console_.Format(entry);
    line += logging::FormatJSONLine(entry);
    Check(!line.empty(), "a log line is never empty");
    return {};
  }

 private:
  logging::ConsoleFormatter console_;
};

}  // namespace

void QuietLogging() {
  // Fuzz targets call this for each input; the flag limits the setup to the first call.
  static bool done = false;
  if (done) return;
  done = true;
  logging::Init("fuzz", {std::make_shared<FormattingSink>()});
}

}  // namespace fuzz
