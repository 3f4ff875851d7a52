// Processes are started with fork/exec; their output is collected through
// pipes read with poll so neither pipe can fill up and stall the child.
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace e2e {
namespace {

// Starts child programs with fork and execve and hands back their exit status and output. Run and
// RunInTerminal build the child's argument and environment arrays, fork, wire pipes or a
// pseudo-terminal to its output, and pass the parent's ends to CollectUntilExit, which reads,
// enforces the deadline and reaps the child. Background instead sends output to files and leaves
// the process running, keeping its id and last status between calls until running or Stop reaps
// it. The helpers at the end read, write and poll files and edit text.
std::vector<std::string> MakeEnv(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string s(*e);
    // Splits at the first '=', so "A=b=c" gives the name A and the value "b=c".
    size_t eq = s.find('=');
    if (eq != std::string::npos) env[s.substr(0, eq)] = s.substr(eq + 1);
  }
  // The map is sorted and '-' comes before letters, so a removal such as "-HOME" is applied before
  // a "HOME" entry, which then still sets the variable.
  for (const auto& [k, v] : extra) {
    if (!k.empty() && k[0] == '-') {
      env.erase(k.substr(1));
    } else {
      env[k] = v;
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The argument and environment arrays, built before fork: the child only
// calls async-signal-safe functions between fork and exec.
struct ExecArgs {
  std::vector<std::string> argv, env;
  // Null-terminated arrays for execve. They point into the strings of argv and env, which must
  // stay unchanged and alive until the exec.
  std::vector<char*> a, e;
  ExecArgs(const std::vector<std::string>& args, std::vector<std::string> envv)
      : argv(args), env(std::move(envv)) {
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
  }
};

// Ends the child in every case: 127 when the folder can't be entered, argv is empty or execve
// fails. It uses _exit so that the parent's atexit handlers and buffered streams are not run a
// second time.
[[noreturn]] void Exec(const ExecArgs& args, const std::string& cwd) {
  if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
  if (!args.argv.empty()) execve(args.a[0], args.a.data(), args.e.data());
  _exit(127);
}

int DecodeStatus(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : -1; }

// Reads the child's two outputs (a negative fd is no output) into `bufs`
// until both are closed, killing the child at `deadline`, and reaps it: its
// exit status, or -1 when it was killed or ended by a signal. Once the child
// has gone, a terminal's side answers EIO, which ends that output too.
int CollectUntilExit(pid_t pid, pollfd (&fds)[2], std::string* (&bufs)[2],
                     std::chrono::steady_clock::time_point deadline) {
  int open_fds = (fds[0].fd >= 0) + (fds[1].fd >= 0);
  bool killed = false;
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Less than a millisecond left counts as zero and becomes -1 without polling. A poll that
    // times out returns 0, finds no events below, and ends the same way on the next pass.
    int ready = left.count() <= 0 ? -1 : poll(fds, 2, static_cast<int>(left.count()));
    // errno means something only if poll really ran, hence the check on the time left. A signal
    // just restarts the wait with a newly computed remainder.
    if (ready < 0 && left.count() > 0 && errno == EINTR) continue;
    if (ready < 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up can arrive with data still buffered, so it leads to a read as well; the output
      // counts as finished only when read returns 0 or an error.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll ignores negative descriptors, and the cleanup after the loop skips them, so nothing
        // is closed twice.
        fds[i].fd = -1;
        --open_fds;
      } else {
        bufs[i]->append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return killed ? -1 : DecodeStatus(st);
}

}  // namespace

RunResult Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              std::chrono::seconds limit, const std::string& cwd) {
  RunResult r;
  int out[2], err[2];
  if (pipe(out) != 0) return r;
  if (pipe(err) != 0) {
    close(out[0]);
    close(out[1]);
    return r;
  }
  ExecArgs args(argv, MakeEnv(env));
  pid_t pid = fork();
  if (pid < 0) {
    for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
    return r;
  }
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    close(out[1]);
    close(err[1]);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    Exec(args, cwd);
  }
  // The parent must drop its copies of the write ends, or the reads would never reach end of file
  // after the child exits.
  close(out[1]);
  close(err[1]);
  auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* bufs[2] = {&r.out, &r.err};
  r.status = CollectUntilExit(pid, fds, bufs, deadline);
  return r;
}

RunResult RunInTerminal(const std::vector<std::string>& argv,
                        const std::map<std::string, std::string>& env, bool stdout_too,
                        std::chrono::seconds limit, const std::string& cwd) {
  RunResult r;
  int master = -1, slave = -1;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) return r;
  int out[2] = {-1, -1};
  if (!stdout_too && pipe(out) != 0) {
    close(master);
    close(slave);
    return r;
  }
  ExecArgs args(argv, MakeEnv(env));
  pid_t pid = fork();
  if (pid < 0) {
    for (int fd : {master, slave, out[0], out[1]})
      if (fd >= 0) close(fd);
    return r;
  }
  if (pid == 0) {
    // Only a session leader without a controlling terminal can acquire one, so setsid has to come
    // before TIOCSCTTY.
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, 2);
    dup2(stdout_too ? slave : out[1], 1);
    close(master);
    close(slave);
    if (!stdout_too) {
      close(out[0]);
      close(out[1]);
    }
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    Exec(args, cwd);
  }
  close(slave);
  if (!stdout_too) close(out[1]);
  auto deadline = std::chrono::steady_clock::now() + limit;
  // With stdout_too, out[0] is still -1 and only the terminal is read.
  pollfd fds[2] = {{master, POLLIN, 0}, {out[0], POLLIN, 0}};
  std::string* bufs[2] = {&r.terminal, &r.out};
  r.status = CollectUntilExit(pid, fds, bufs, deadline);
  return r;
}

Background::Background(const std::vector<std::string>& argv,
                       const std::map<std::string, std::string>& env, const std::string& out_file,
                       const std::string& err_file) {
  ExecArgs args(argv, MakeEnv(env));
  pid_ = fork();
  if (pid_ == 0) {
    int o = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o >= 0) dup2(o, 1);
    if (e >= 0) dup2(e, 2);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    Exec(args, "");
  }
}

Background::~Background() {
  if (pid_ > 0) Stop();
}

bool Background::running() {
  if (pid_ <= 0) return false;
  int st = 0;
  // Zero means the child exists but has not ended yet.
  if (waitpid(pid_, &st, WNOHANG) == 0) return true;
  // Reaped here: forget the id so that Stop never signals a reused one.
  pid_ = -1;
  status_ = DecodeStatus(st);
  return false;
}

int Background::Stop() {
  // Nothing left to signal: repeated calls return the status remembered from the first reaping.
  if (pid_ <= 0) return status_;
  kill(pid_, SIGTERM);
  int st = 0;
  // 100 tries 50 ms apart make up the 5 s allowed after SIGTERM.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      status_ = DecodeStatus(st);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &st, 0);
  pid_ = -1;
  status_ = -1;
  return status_;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

bool WaitForFile(const std::string& path, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // A missing file reads as "", so absent and still empty are the same case here.
    if (!ReadFile(path).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Continues after the inserted text, so a replacement containing `from` is not replaced again:
    // "a" to "aa" turns "aba" into "aabaa".
    pos += to.size();
  }
  return s;
}

}  // namespace e2e
