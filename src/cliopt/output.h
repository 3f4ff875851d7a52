// Output streams for the command-line parser: where its usage listing and
// error lines go. The usage writer (AppendDashWriter) shows every switch
// entry of the listing with two leading dashes.
#ifndef QSR_CLIOPT_OUTPUT_H_
#define QSR_CLIOPT_OUTPUT_H_

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace cliopt {

// A byte sink written in chunks. Write reports how many bytes it took.
class Output {
 public:
  virtual ~Output() = default;
  virtual size_t Write(std::string_view chunk) = 0;
};

// Writes to a C stream (standard error by default).
class FileOutput : public Output {
 public:
  explicit FileOutput(std::FILE* f = stderr) : f_(f) {}
  size_t Write(std::string_view chunk) override;

 private:
  std::FILE* f_;
};

// Collects what is written (for tests).
class StringOutput : public Output {
 public:
  size_t Write(std::string_view chunk) override {
    text += chunk;
    return chunk.size();
  }
  std::string text;
};

// The usage writer: a chunk of at least three bytes that begins with two
// blanks and a dash is written as two blanks, two dashes and the rest from
// its fourth byte; any other chunk unchanged. Always reports the whole chunk
// as written, whatever the underlying stream did.
class AppendDashWriter : public Output {
 public:
  explicit AppendDashWriter(std::unique_ptr<Output> w) : w_(std::move(w)) {}
  size_t Write(std::string_view chunk) override;

 private:
  std::unique_ptr<Output> w_;
};

}  // namespace cliopt

#endif  // QSR_CLIOPT_OUTPUT_H_
