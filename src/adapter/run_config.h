// The run configuration: everything the program takes from its environment,
// read once by main before the state document is read and handed down by
// const reference, beside the Env, to the way of working, which makes the
// API client's options from it. Nothing below main reads the environment.
//
//   main: ReadRunConfig(getenv) -> logging::SetConsoleSettings(console)
//         -> ResultsCallback(config) -> Dispatch -> fixPRResults(env, config)
//            or createCommentsFromBrisqScan(env, config)
//         -> ClientOptions(config) -> TransportOptions{CAFile, CADir, ...}
//
// The entry points that take no configuration (results, fixPRResults(State&)
// and the like) use DefaultRunConfig(): no variable set.
#ifndef QSR_ADAPTER_RUN_CONFIG_H_
#define QSR_ADAPTER_RUN_CONFIG_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/request_settings.h"
#include "apiclient/client.h"
#include "apiclient/retry.h"
#include "log/console.h"
#include "util/error.h"
#include "util/format.h"

namespace adapter {

struct RunConfig {
  // QUARMOND_SCA_PARALLEL_REQUESTS and QUARMOND_SCA_RETRIES.
  RequestSettings requests;
  // SSL_CERT_FILE and SSL_CERT_DIR: extra trust for the transport, used
  // only when non-empty (apiclient/transport.h).
  std::string ca_file;
  std::string ca_dir;
  // QUARMOND_SCA_TRANSFER_THREADS: the threads that carry the transfers
  // of parallel requests; 0 (unset) follows the cores the process may use
  // (apiclient/transfer_threads.h: one on one core), 1 keeps every
  // transfer on the program's own thread. A sequential run has one thread
  // whatever this holds.
  int transfer_threads = 0;
  // QUARMOND_SCA_RUN_TIMEOUT: the longest the run's work with the server
  // may take, counted from when its client is made (apiclient's
  // WithRunLimit); zero (unset or empty): no limit.
  util::Duration run_timeout = util::Duration::zero();
  // NO_COLOR and TERM.
  logging::ConsoleSettings console;
  // QUARMOND_SCA_TRACE: "1" writes the request trace, a line for each
  // attempt (apiclient/transport.h, TransportOptions::Trace), to standard
  // error; "0", empty or unset: no trace (null). Tests set their own.
  std::function<void(std::string_view)> trace;
  // The draws of the back-off waits: the system's random numbers when
  // null. Not read from the environment; tests set their own. (The clock
  // the waits run by is the Env's: Env::Time.)
  apiclient::BackoffRetryPolicy::Random backoff_random;
};

// Reads every variable through `getenv` (which gives null for an unset
// one). Only the request settings, QUARMOND_SCA_TRACE, the transfer
// threads and the run limit can be wrong; the error is then that of the
// first wrong one, and `config` is left as it was.
util::Error ReadRunConfig(const std::function<const char*(const char*)>& getenv, RunConfig* config);

// A duration written as Go writes them: one or more numbers (a fraction
// allowed), each with its unit (h, m, s, ms, us or µs, ns), such as "90s",
// "15m", "1h30m" or "1.5h"; more than zero and at most 100,000 hours.
// False for anything else.
bool ParseDuration(std::string_view text, util::Duration* out);

// The configuration of a run with no variable set.
const RunConfig& DefaultRunConfig();

// The options the run's API client is made with: none for the defaults; a
// transport of its own for parallel requests (concurrent), for limits other
// than the defaults, for extra trust or for the trace (sequential unless
// parallel); for
// retries one option that sets the back-off strategy, a pacer and a retry
// budget; for a run limit, the limit.
std::vector<apiclient::Option> ClientOptions(const RunConfig& config);
// The same for a configuration of these settings alone.
std::vector<apiclient::Option> ClientOptions(const RequestSettings& settings);

}  // namespace adapter

#endif  // QSR_ADAPTER_RUN_CONFIG_H_
