// The stand-in is started with a ready file and waited for until that file
// appears (or the process ends), never for a fixed time. Its certificate is
// written next to it and handed to the adapter through SSL_CERT_FILE only,
// so every run decides trust from the environment the test gives it.
#include "harness.h"

#include <filesystem>
#include <regex>
#include <thread>

#include "json/decode.h"
#include "json/record.h"
#include "json/types.h"

namespace e2e {
namespace {

struct StatsLine {
  int64_t requests = -1;
  int64_t connections = -1;
};
JSON_RECORD(StatsLine, JSON_FIELD(requests, "requests"), JSON_FIELD(connections, "connections"));

// Upper bound on the constructor's polling; a ready file or the end of the process stops the wait
// sooner.
constexpr auto kStartLimit = std::chrono::seconds(60);

}  // namespace

std::string AdapterBinary() { return QSR_ADAPTER_BIN; }
std::string StandinBinary() { return QSR_STANDIN_BIN; }
std::string DemoViewBinary() { return QSR_DEMO_VIEW_BIN; }
std::string SourceDir() { return QSR_SOURCE_DIR; }
std::string BinaryDir() { return QSR_BINARY_DIR; }

Standin::Standin(const std::string& dir, const StandinOptions& options) : dir_(dir) {
  std::string ready = dir + "/standin.ready";
  std::filesystem::remove(ready);
  std::vector<std::string> argv{
      StandinBinary(),
      "--data",
      options.data.empty() ? SourceDir() + "/examples/data" : options.data,
      "--port",
      "0",
      "--ready-file",
      ready};
  // Over plain HTTP ca_file_ stays empty, and AdapterEnv then removes SSL_CERT_FILE instead of
  // setting it.
  if (options.tls) {
    ca_file_ = dir + "/standin-ca.pem";
    argv.insert(argv.end(), {"--tls", "--ca-out", ca_file_});
  }
  if (!options.public_url.empty()) argv.insert(argv.end(), {"--public-url", options.public_url});
  if (options.answer_delay_ms > 0)
    argv.insert(argv.end(), {"--answer-delay-ms", std::to_string(options.answer_delay_ms)});
  if (!options.faults.empty()) argv.insert(argv.end(), {"--faults", options.faults});
  proc_ = std::make_unique<Background>(argv, std::map<std::string, std::string>{},
                                       dir + "/standin.out", dir + "/standin.err");
  auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  // Empty text counts as not ready, so a file that exists but has not been filled yet is polled
  // again.
  while (ReadFile(ready).empty()) {
    if (!proc_->running() || std::chrono::steady_clock::now() > deadline) {
      // A constructor has no status to return, so the failure is kept in problem_; callers check
      // problem() before they use the address or port.
      problem_ = "the stand-in did not get ready: " + ReadFile(dir + "/standin.err");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  base_url_ = ReadFile(ready);
  while (!base_url_.empty() && (base_url_.back() == '\n' || base_url_.back() == '\r'))
    base_url_.pop_back();
  size_t colon = base_url_.rfind(':');
  if (base_url_.rfind(options.tls ? "https://127.0.0.1:" : "http://127.0.0.1:", 0) != 0 ||
      colon == std::string::npos) {
    problem_ = "unexpected base URL " + base_url_;
    return;
  }
  port_ = std::stoi(base_url_.substr(colon + 1));
}

// Also runs after a test has called Stop(stats) itself, so Background::Stop has to accept a second
// call.
Standin::~Standin() {
  if (proc_) proc_->Stop();
}

// The process must end before its error output is read, because the counts come last. On false,
// including a nonzero exit status, `stats` is left untouched.
bool Standin::Stop(StandinStats* stats) {
  if (!proc_ || proc_->Stop() != 0) return false;
  std::string err = ReadFile(dir_ + "/standin.err");
  // The counts are the last line it writes.
  while (!err.empty() && err.back() == '\n') err.pop_back();
  StatsLine line;
  // Takes what follows the last newline, or the whole text when there is none; Decode gives a true
  // value on failure.
  if (json::Decode(err.substr(err.rfind('\n') == std::string::npos ? 0 : err.rfind('\n') + 1),
                   &line))
    return false;
  stats->requests = line.requests;
  stats->connections = line.connections;
  return true;
}

std::string CopyExample(const std::string& name, const std::string& dir, const std::string& base) {
  namespace fs = std::filesystem;
  fs::path to = fs::path(dir) / name;
  // Repeated copies into one folder become brisq, brisq-2, brisq-3, so each run starts from an
  // unused document.
  for (int n = 2; fs::exists(to); ++n) to = fs::path(dir) / (name + "-" + std::to_string(n));
  std::error_code ec;
  fs::copy(fs::path(SourceDir()) / "examples" / name, to, fs::copy_options::recursive, ec);
  if (ec) {
    // Records a failure without ending the test; the path returned may then name a missing or
    // partial copy.
    ADD_FAILURE() << "cannot copy examples/" << name << " to " << to << ": " << ec.message();
    return to.string();
  }
  for (const auto& entry : fs::recursive_directory_iterator(to)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
    std::string text = ReadFile(entry.path());
    std::string filled = ReplaceAll(text, "{{BASE}}", base);
    if (filled != text) WriteFile(entry.path(), filled);
  }
  return to.string();
}

std::string CopyGenerated(const std::string& generated, const std::string& name,
                          const std::string& to, const std::string& base) {
  namespace fs = std::filesystem;
  fs::path from = fs::path(generated) / name;
  // Unlike CopyExample this throws when the copy fails, for instance when a file to be copied
  // already exists in `to`.
  fs::copy(from, to, fs::copy_options::recursive);
  for (const auto& entry : fs::recursive_directory_iterator(to)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
    std::string text = ReadFile(entry.path());
    // Generated files name their own folder by absolute path. Unless it is replaced, a run in the
    // copy would work on the shared original: "/g/brisq/a.json" becomes "/w/brisq/a.json" when
    // `to` is "/w/brisq". The match is textual, so `generated` must be spelled as it is in the
    // files.
    WriteFile(entry.path(), ReplaceAll(ReplaceAll(text, "{{BASE}}", base), from.string(), to));
  }
  return to;
}

// A key with a leading "-" takes that variable out of the child's environment, so the settings of
// the calling shell do not leak in. Tests may add the plain name while the "-" key is still
// present, as the proxy test does with https_proxy, and rely on the plain name winning.
std::map<std::string, std::string> AdapterEnv(const std::string& ca_file) {
  std::map<std::string, std::string> env;
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY", "NIX_SSL_CERT_FILE"})
    env[std::string("-") + name] = "";
  if (ca_file.empty()) {
    env["-SSL_CERT_FILE"] = "";
  } else {
    env["SSL_CERT_FILE"] = ca_file;
  }
  return env;
}

// The document name is relative and resolves against `workdir`; a run gets at most 90 seconds.
RunResult RunAdapter(const std::string& workdir, const std::vector<std::string>& switches,
                     const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv{AdapterBinary()};
  argv.insert(argv.end(), switches.begin(), switches.end());
  argv.push_back("state.json");
  return Run(argv, env, std::chrono::seconds(90), workdir);
}

// An empty result can mean an empty object, JSON null or text that does not decode.
std::vector<std::string> Keys(const std::string& object) {
  json::Map<json::Raw> members;
  std::vector<std::string> keys;
  if (json::Decode(object, &members) || !members) return keys;
  for (const auto& [k, v] : *members) keys.push_back(k);
  return keys;
}

// The key is matched exactly, case included, and the value comes back as raw JSON, so a string
// keeps its quotes.
std::string Member(const std::string& object, const std::string& key) {
  json::Map<json::Raw> members;
  if (json::Decode(object, &members) || !members) return "";
  auto it = members->find(key);
  return it == members->end() ? "" : it->second.text;
}

std::vector<std::string> Elements(const std::string& array) {
  json::List<json::Raw> elems;
  std::vector<std::string> out;
  if (json::Decode(array, &elems) || !elems) return out;
  for (const auto& e : *elems) out.push_back(e.text);
  return out;
}

// A fatal failure here makes GoogleTest skip the test body, so tests can use standin_ without
// checking it.
void StandinTest::SetUp() {
  standin_ = std::make_unique<Standin>(tmp_.path());
  ASSERT_EQ(standin_->problem(), "");
}

// Stops the server while tmp_, which holds its files, still exists.
void StandinTest::TearDown() { standin_.reset(); }

std::string Describe(const RunResult& r) {
  return "status " + std::to_string(r.status) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

std::string WithoutTimes(const std::string& out) {
  // Drops the timestamp and the one word after it: "a\n2024-05-02 09:41:07.512 X b" becomes
  // "a\nb". The captured line start is put back through $1, otherwise neighbouring lines would run
  // together.
  static const std::regex console(R"((^|\n)\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d+ \S+ )");
  static const std::regex json(R"("time":"[^"]*")");
  return std::regex_replace(std::regex_replace(out, console, "$1"), json, R"("time":"")");
}

}  // namespace e2e
