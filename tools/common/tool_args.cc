/*
 * Turns a command line into checked values in two steps: ReadArgs sorts the words into flags and
 * values without judging the values, and IntArg later puts one of them through ParseInt and the
 * caller's range. The signal and file helpers stand apart from this.
 */
#include "tools/common/tool_args.h"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>

namespace tools {

// from_chars stops at the first character it cannot use, so "12a" sets *out to 12 and still fails,
// as the end is not reached.
bool ParseInt(const std::string& s, int64_t* out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

bool ReadArgs(int argc, char** argv, const std::vector<std::string>& valued,
              const std::vector<std::string>& flags, Args* args, std::string* problem) {
  auto listed = [](const std::vector<std::string>& list, const std::string& a) {
    return std::find(list.begin(), list.end(), a) != list.end();
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (listed(flags, a)) {
      args->flags.insert(a);
      continue;
    }
    if (a == "--help" || a == "-h") {
      args->help = true;
      return true;
    }
    if (!listed(valued, a)) {
      *problem = "unknown argument " + a;
      return false;
    }
    if (i + 1 >= argc) {
      *problem = a + " needs a value";
      return false;
    }
    args->values[a] = argv[++i];
  }
  return true;
}

bool IntArg(const Args& args, const std::string& key, int64_t fallback, int64_t low, int64_t high,
            int64_t* out) {
  auto it = args.values.find(key);
  if (it == args.values.end()) {
    *out = fallback;
    return true;
  }
  // After a false, *out may hold the refused number: 70000 against a high of 65535 is stored
  // before the range is checked.
  return ParseInt(it->second, out) && *out >= low && *out <= high;
}

sigset_t BlockStopSignals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // Only threads started later inherit this mask, so the call must come before the first of them.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return stop_signals;
}

bool WriteText(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes, so a failed last write shows in the stream's state before the rename replaces
  // the old file.
  out.close();
  if (!out || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace tools
