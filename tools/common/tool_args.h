// What the project's helper programs (the stand-in, the relay) share on
// their command lines, in the signals that stop them and in the files they
// leave for the scripts and tests that start them.
#ifndef QSR_TOOLS_COMMON_TOOL_ARGS_H_
#define QSR_TOOLS_COMMON_TOOL_ARGS_H_

#include <signal.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tools {

// Reads `s` as a whole decimal number: no sign other than '-', no blanks,
// nothing after the digits.
bool ParseInt(const std::string& s, int64_t* out);

// A helper program's command line as read by ReadArgs.
struct Args {
  bool help = false;                          // "--help" or "-h" came first
  std::map<std::string, std::string> values;  // a switch that takes a value -> the last one
  std::set<std::string> flags;                // the switches that stand alone and were given
};

// Reads argv[1..argc-1]: each argument is one of `valued`, followed by its
// value, one of `flags`, or "--help"/"-h", which ends the reading with
// args->help set. False at the first other argument ("unknown argument X")
// or a valued switch without its value ("X needs a value"), said in
// *problem.
bool ReadArgs(int argc, char** argv, const std::vector<std::string>& valued,
              const std::vector<std::string>& flags, Args* args, std::string* problem);

// The whole number given for `key` in [low, high], or `fallback` when the
// switch is missing; false when the value is no whole number or out of
// range.
bool IntArg(const Args& args, const std::string& key, int64_t fallback, int64_t low, int64_t high,
            int64_t* out);

// Blocks SIGTERM and SIGINT in the calling thread and the threads it
// starts afterwards, and ignores SIGPIPE; gives the two for the main thread
// to wait for with sigwait or sigtimedwait.
sigset_t BlockStopSignals();

// Writes `text` to `path` through a temporary file and a rename, so a
// reader that waits for the file (a ready file, a CA bundle) never sees it
// half written.
bool WriteText(const std::string& path, const std::string& text);

}  // namespace tools

#endif  // QSR_TOOLS_COMMON_TOOL_ARGS_H_
