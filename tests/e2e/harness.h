// What the end-to-end tests share: the paths of the programs under test, the
// stand-in server run as a separate process over HTTPS, copies of the sample
// folders with the server's address filled in, and adapter runs in such a
// copy with a controlled environment.
#ifndef QSR_TESTS_E2E_HARNESS_H_
#define QSR_TESTS_E2E_HARNESS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "testing/loopback_socket.h"
#include "testing/temp_dir.h"

namespace e2e {

std::string AdapterBinary();
std::string StandinBinary();
std::string DemoViewBinary();
std::string SourceDir();  // the repository
std::string BinaryDir();  // the CMake build folder these tests were built in

using testsupport::FreeLoopbackPort;

// The sample API token that the stand-in accepts.
inline constexpr const char* kSampleToken = "standin-api-token-webshop";

struct StandinStats {
  int64_t requests = -1;
  int64_t connections = -1;
};

// How a Standin serves: the data set folder, HTTPS or plain HTTP, and the
// base its links name (empty: its own).
struct StandinOptions {
  std::string data;  // empty: examples/data
  bool tls = true;
  std::string public_url;
  int answer_delay_ms = 0;  // --answer-delay-ms
  std::string faults{};     // --faults SEED:PERMILLE, when not empty
};

// quarmond-standin serving a data set (examples/data unless told otherwise)
// over HTTPS on a free loopback port. Files (ready file, CA, logs) go into
// `dir`. Stopped at destruction.
class Standin {
 public:
  explicit Standin(const std::string& dir, const StandinOptions& options = {});
  ~Standin();
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  // Empty once it serves; otherwise what went wrong, with its error output.
  const std::string& problem() const { return problem_; }
  const std::string& base_url() const { return base_url_; }
  int port() const { return port_; }
  // Its self-signed certificate in PEM form, for SSL_CERT_FILE (HTTPS only).
  const std::string& ca_file() const { return ca_file_; }

  // Stops it and reads the counts it prints when it ends; false when they
  // cannot be read.
  bool Stop(StandinStats* stats);

 private:
  std::string dir_;
  std::unique_ptr<Background> proc_;
  std::string problem_, base_url_, ca_file_;
  int port_ = 0;
};

// Copies examples/<name> to <dir>/<name> (or <name>-2, -3 ... when that is
// taken) and puts `base` in place of every "{{BASE}}" in its JSON files (the
// state document and the scan reports); gives the copy's path.
std::string CopyExample(const std::string& name, const std::string& dir, const std::string& base);

// Copies the folder <generated>/<name> that `quarmond-standin --generate`
// wrote (brisq or sagewise) to `to`, with `base` in place of every
// "{{BASE}}" in its JSON files and their absolute paths moved along; gives
// the copy's path.
std::string CopyGenerated(const std::string& generated, const std::string& name,
                          const std::string& to, const std::string& base);

// The environment of an adapter run: SSL_CERT_FILE names `ca_file` (or is
// removed when it is empty) and no proxy variable is set.
std::map<std::string, std::string> AdapterEnv(const std::string& ca_file);

// Runs the adapter in `workdir` with `switches` and then "state.json".
RunResult RunAdapter(const std::string& workdir, const std::vector<std::string>& switches,
                     const std::map<std::string, std::string>& env);

// The keys of a JSON object in the text `object`, in byte order (empty when
// it is no object), and the JSON text of one member or of the elements of
// an array ("" / none when missing). They let a test see which keys a
// saved document really holds, since reading into records ignores case.
std::vector<std::string> Keys(const std::string& object);
std::string Member(const std::string& object, const std::string& key);
std::vector<std::string> Elements(const std::string& array);

// A test with a temporary folder and a stand-in serving in it.
class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Copies a sample folder for this server (see CopyExample).
  std::string Copy(const std::string& name) {
    return CopyExample(name, tmp_.path(), standin_->base_url());
  }
  RunResult RunIn(const std::string& workdir, const std::vector<std::string>& switches = {}) {
    return RunAdapter(workdir, switches, AdapterEnv(standin_->ca_file()));
  }

  testsupport::TempDir tmp_;
  std::unique_ptr<Standin> standin_;
};

// The log lines without their time: the console form's leading timestamp
// and the JSON form's "time" member.
std::string WithoutTimes(const std::string& out);

// Gives a message with the run's status and both outputs, for failures.
std::string Describe(const RunResult& r);

}  // namespace e2e

#endif  // QSR_TESTS_E2E_HARNESS_H_
