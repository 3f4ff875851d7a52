// The two writers Init registers and the standard-output stream they use.
#include "log/writers.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "log/console.h"
#include "log/progress.h"
#include "log/shown_text.h"

namespace logging {
namespace {

// Writes through C stdio and flushes every time, so a failure is reported for the very line that
// met it and not for a later one.
class StdoutStreamImpl : public Stream {
 public:
  util::Error Write(std::string_view bytes) override {
    ClearProgress();  // a log line must not run on from the progress text
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() ||
        std::fflush(stdout) != 0) {
      // Saved at once, because the calls that follow may change errno.
      int e = errno;
      // The stream's error mark stays set until it is cleared, so it is reset for the writes to
      // come.
      std::clearerr(stdout);
      return util::Errorf("write /dev/stdout: %s", std::strerror(e));
    }
    return util::Error();
  }
};

// Whether to colour is settled once, at construction, from standard output, even when `w` is
// another stream.
class CommonWriter : public Writer {
 public:
  CommonWriter(int level, bool json, std::shared_ptr<Stream> w)
      : level_(level), json_(json), formatter_{StdoutWantsColor()}, w_(std::move(w)) {}

  std::vector<Level> Levels() const override {
    std::vector<Level> levels;
    for (Level l : AllLevels()) {
      // Lower numbers are more severe: 4 gives panic (0) to info (4), and a negative threshold
      // gives no level.
      if (static_cast<int>(l) <= level_) levels.push_back(l);
    }
    return levels;
  }

  util::Error Fire(const Entry& entry) override {
    // Each entry goes out as a single Write, newline included.
    return w_->Write(json_ ? FormatJSONLine(entry) : formatter_.Format(entry));
  }

 private:
  int level_;
  bool json_;
  ConsoleFormatter formatter_;
  std::shared_ptr<Stream> w_;
};

class SimpleWriter : public Writer {
 public:
  explicit SimpleWriter(std::shared_ptr<Stream> w) : w_(std::move(w)) {}

  std::vector<Level> Levels() const override { return AllLevels(); }

  // The newline is written even when the message failed, so a later line
  // starts clean; the first failure is the one reported.
  util::Error Fire(const Entry& entry) override {
    std::string message = ShownText(entry.message);
    util::Error err = w_->Write(message);
    // Tested on the escaped text, where only a final line feed survives: "a\nb" becomes one line
    // and still needs its newline.
    if (message.empty() || message.back() != '\n') {
      util::Error nl = w_->Write("\n");
      if (!err) err = nl;
    }
    return err;
  }

 private:
  std::shared_ptr<Stream> w_;
};

}  // namespace

std::shared_ptr<Stream> StdoutStream() {
  // Built on the first call and then shared by every writer that was given no stream.
  static const std::shared_ptr<Stream> stream = std::make_shared<StdoutStreamImpl>();
  return stream;
}

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

bool ColorWanted(bool is_terminal, const char* no_color, const char* term) {
  if (!is_terminal) return false;
  // An empty value counts as unset.
  if (no_color != nullptr && *no_color != '\0') return false;
  return term == nullptr || std::strcmp(term, "dumb") != 0;
}

bool StdoutWantsColor() {
  const ConsoleSettings& console = CurrentConsoleSettings();
  // c_str() is never null, so an empty setting arrives as "", which does not prevent colour in
  // either variable.
  return ColorWanted(StdoutIsTerminal(), console.no_color.c_str(), console.term.c_str());
}

std::shared_ptr<Writer> NewConsoleWriter(int threshold, bool json, std::shared_ptr<Stream> out) {
  return std::make_shared<CommonWriter>(threshold, json, out ? std::move(out) : StdoutStream());
}

std::shared_ptr<Writer> NewSimpleWriter(std::shared_ptr<Stream> out) {
  return std::make_shared<SimpleWriter>(out ? std::move(out) : StdoutStream());
}

}  // namespace logging
