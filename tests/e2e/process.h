// Running programs as separate processes from the end-to-end tests: start
// with arguments and extra environment, capture standard output and
// standard error, wait with a time limit.
#ifndef QSR_TESTS_E2E_PROCESS_H_
#define QSR_TESTS_E2E_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace e2e {

struct RunResult {
  int status = -1;  // exit status, or -1 when killed or not started
  std::string out;
  std::string err;
  std::string terminal;  // RunInTerminal: what the pseudo-terminal showed
};

// Runs `argv` to completion (killed after `limit`), with `env` added to (or
// replacing entries of) this process's environment; a key that starts with
// "-" removes that variable instead ("-SSL_CERT_FILE", its value ignored).
// `argv[0]` is a path, not looked up in PATH. A non-empty `cwd` is the
// child's working folder. Standard input is /dev/null.
RunResult Run(const std::vector<std::string>& argv,
              const std::map<std::string, std::string>& env = {},
              std::chrono::seconds limit = std::chrono::seconds(60), const std::string& cwd = "");

// Runs `argv` like Run, but with standard error (and, when `stdout_too`,
// standard output) on a fresh 80-column pseudo-terminal that is the child's
// controlling terminal, as when a person starts it. What the terminal showed
// is in `terminal` (its line discipline turns "\n" into "\r\n"); standard
// output goes to `out` when it is not on the terminal; `err` stays empty.
RunResult RunInTerminal(const std::vector<std::string>& argv,
                        const std::map<std::string, std::string>& env, bool stdout_too,
                        std::chrono::seconds limit = std::chrono::seconds(60),
                        const std::string& cwd = "");

// A process left running in the background; killed (SIGTERM, then SIGKILL)
// at destruction. Its standard output and error go to the given files.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& out_file, const std::string& err_file);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  pid_t pid() const { return pid_; }
  bool running();
  // Sends SIGTERM and waits for the exit (SIGKILL after 5 s); gives the exit
  // status, -1 when it was killed or never started.
  int Stop();

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// Reads a whole file ("" when missing).
std::string ReadFile(const std::string& path);
// Writes a whole file.
void WriteFile(const std::string& path, const std::string& content);
// Waits until `path` exists and is not empty, up to `limit`.
bool WaitForFile(const std::string& path, std::chrono::milliseconds limit);
// Replaces every occurrence of `from` in `s`.
std::string ReplaceAll(std::string s, const std::string& from, const std::string& to);

}  // namespace e2e

#endif  // QSR_TESTS_E2E_PROCESS_H_
