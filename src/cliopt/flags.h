// The command-line switch parser.
//
// Switches are written with one or two leading dashes. A text switch takes
// its value after "=" or from the next argument; a flag is turned on by its
// bare name and takes a value only after "=" (1, t, T, true, TRUE, True, 0,
// f, F, false, FALSE, False). Parsing stops at the first argument that is
// not a switch (one not beginning with a dash, or a lone dash) and after
// "--", which is consumed.
//
// On an undefined switch, an argument of bad form, a text switch without a
// value or a bad flag value, Parse writes one line ("flag provided but not
// defined: -%s", "bad flag syntax: %s", "flag needs an argument: -%s",
// "invalid boolean value %q for -%s: %v") and then the usage listing to the
// output, and gives kError; the caller ends the process with status 2. The
// name h or help asks for help: the usage listing is written and Parse gives
// kHelp; the caller ends the process with status 0.
//
// Usage listing: "Usage of %s:\n" with the program path, then one chunk per
// switch in alphabetical order: "  -name" (" string" appended for text
// switches), "\n    \t", the help text, " (default %q)" when the default is
// not empty, "\n". Each entry is one Write, which is what lets the usage
// writer turn its dash into two.
#ifndef QSR_CLIOPT_FLAGS_H_
#define QSR_CLIOPT_FLAGS_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cliopt/output.h"

namespace cliopt {

class FlagSet {
 public:
  // `program` is the path shown in "Usage of %s:".
  explicit FlagSet(std::string program);

  // Registers a flag; *target is set to `def` now and changed by Parse.
  void Bool(bool* target, const std::string& name, bool def, const std::string& usage);
  // Registers a text switch; *target is set to `def` now and changed by Parse.
  void String(std::string* target, const std::string& name, const std::string& def,
              const std::string& usage);

  enum class Result { kOk, kHelp, kError };
  // Parses `args` (without the program path).
  Result Parse(const std::vector<std::string>& args);
  // The arguments left after parsing stopped.
  const std::vector<std::string>& Args() const { return rest_; }

  // The parser owns its output; a caller that reads what was written keeps
  // a plain pointer to it for as long as the parser holds it.
  void SetOutput(std::unique_ptr<Output> out) { out_ = std::move(out); }
  Output* output() const { return out_.get(); }
  // Writes the usage listing to the output.
  void Usage() const;

 private:
  struct Flag {
    bool is_bool;
    bool* bool_target;
    std::string* string_target;
    std::string def;
    std::string usage;
  };
  Result Fail(const std::string& line);
  std::string program_;
  std::map<std::string, Flag> flags_;  // alphabetical, as the listing shows them
  std::vector<std::string> rest_;
  std::unique_ptr<Output> out_;
};

// The process's parser. Its output is set at program start to a usage
// writer over standard error (cliopt::AppendDashWriter over FileOutput).
FlagSet& CommandLine();
// Replaces the process's parser with a fresh one (for tests and for each
// adapter runtime that registers its switches).
void ResetCommandLine(const std::string& program);

}  // namespace cliopt

#endif  // QSR_CLIOPT_FLAGS_H_
