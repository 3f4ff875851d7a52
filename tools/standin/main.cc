// quarmond-standin: a stand-in SCA server for tests, the demo and benchmarks.
//
//   quarmond-standin --data DIR [--port N] [--tls] [--ca-out FILE]
//                    [--token TEXT] [--ready-file FILE] [--log-requests FILE]
//                    [--public-url URL] [--answer-delay-ms N] [--faults SEED:PERMILLE]
//   quarmond-standin --generate DIR --entries N --components M --seed S
//                    [--direct D] [--brisq-items I]
//
// Serving prints the base URL as the first line of standard output, then
// runs until SIGTERM or SIGINT and prints its request and connection counts
// on standard error as {"requests":N,"connections":M}.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <string>

#include "tools/common/tool_args.h"
#include "tools/standin/dataset.h"
#include "tools/standin/generate.h"
#include "tools/standin/server.h"

namespace {

constexpr const char* kUsage =
    "usage: quarmond-standin --data DIR [--port N] [--tls] [--ca-out FILE] [--token TEXT] "
    "[--ready-file FILE]\n"
    "                        [--log-requests FILE] [--public-url URL] [--answer-delay-ms N]\n"
    "       quarmond-standin --generate DIR --entries N --components M --seed S [--direct D] "
    "[--brisq-items I]\n";

// Gives the exit status for a bad command line, 2, so callers can tell it from 1, which main
// returns when generating, loading, starting or writing a file fails.
int Usage(const std::string& problem) {
  std::cerr << "quarmond-standin: " << problem << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  tools::Args args;
  std::string problem;
  if (!tools::ReadArgs(argc, argv,
                       {"--data", "--port", "--ca-out", "--token", "--ready-file", "--generate",
                        "--entries", "--components", "--seed", "--direct", "--brisq-items",
                        "--log-requests", "--public-url", "--answer-delay-ms", "--faults"},
                       {"--tls"}, &args, &problem))
    return Usage(problem);
  if (args.help) {
    std::cout << kUsage;
    return 0;
  }
  std::map<std::string, std::string>& opts = args.values;
  const bool tls = args.flags.contains("--tls");
  // Passes the whole int64_t range as bounds, so counts are not limited here, unlike --port and
  // --answer-delay-ms below; an absent option yields `fallback`.
  auto number = [&](const char* key, int64_t fallback, int64_t* out) {
    return tools::IntArg(args, key, fallback, std::numeric_limits<int64_t>::min(),
                         std::numeric_limits<int64_t>::max(), out);
  };

  if (opts.contains("--generate")) {
    standin::GenerateOptions g;
    g.dir = opts["--generate"];
    int64_t seed = 0;
    // Checked by presence, because the calls below would otherwise quietly take 0 for a missing
    // option.
    if (!opts.contains("--entries") || !opts.contains("--components") || !opts.contains("--seed"))
      return Usage("--generate needs --entries, --components and --seed");
    // The order matters: --brisq-items is read before --direct, whose fallback is capped by it.
    // With --brisq-items 20 and no --direct, direct becomes min(60, 20) = 20; with neither it
    // stays 60. An explicit --direct is not capped here.
    if (!number("--entries", 0, &g.entries) || !number("--components", 0, &g.components) ||
        !number("--seed", 0, &seed) || !number("--brisq-items", g.brisq_items, &g.brisq_items) ||
        !number("--direct", std::min<int64_t>(g.direct, g.brisq_items), &g.direct))
      return Usage("a count is not a whole number");
    // A negative seed wraps modulo 2^64, so -1 becomes 18446744073709551615 and different inputs
    // still give different seeds.
    g.seed = static_cast<uint64_t>(seed);
    if (util::Error err = standin::Generate(g)) {
      std::cerr << "quarmond-standin: " << err.message() << "\n";
      return 1;
    }
    return 0;
  }

  if (!opts.contains("--data")) return Usage("--data or --generate is required");
  // Only a TLS start creates a certificate, so without --tls there would be nothing to write.
  if (opts.contains("--ca-out") && !tls) return Usage("--ca-out needs --tls");
  standin::ServerOptions so;
  so.tls = tls;
  // operator[] yields an empty text for an absent option. Server::Start then accepts the data
  // set's own api_token, and an empty log path means no request log.
  so.token = opts["--token"];
  so.log_requests = opts["--log-requests"];
  if (auto it = opts.find("--public-url"); it != opts.end()) {
    so.public_url = it->second;
    if (!so.public_url.empty() && so.public_url.back() == '/') so.public_url.pop_back();
    if (so.public_url.rfind("http://", 0) != 0 && so.public_url.rfind("https://", 0) != 0)
      return Usage("--public-url must start with http:// or https://");
  }
  int64_t port = 0;
  if (!tools::IntArg(args, "--port", 0, 0, 65535, &port)) return Usage("--port must be 0 to 65535");
  so.port = static_cast<int>(port);
  int64_t delay = 0;
  if (!tools::IntArg(args, "--answer-delay-ms", 0, 0, 60000, &delay))
    return Usage("--answer-delay-ms must be 0 to 60000");
  so.answer_delay_ms = static_cast<int>(delay);
  if (auto it = opts.find("--faults"); it != opts.end()) {
    unsigned long long seed = 0;
    int permille = 0;
    char end = 0;
    // The extra %c detects trailing text: "7:50" converts two items and passes, "7:50x" converts
    // three and "7" one, so both are refused.
    if (std::sscanf(it->second.c_str(), "%llu:%d%c", &seed, &permille, &end) != 2 || permille < 0 ||
        permille > 1000)
      return Usage("--faults must be SEED:PERMILLE, PERMILLE 0 to 1000");
    so.fault_seed = seed;
    so.fault_permille = permille;
  }

  standin::DataSet data;
  if (util::Error err = standin::LoadDataSet(opts["--data"], &data)) {
    std::cerr << "quarmond-standin: " << err.message() << "\n";
    return 1;
  }

  // The serving threads inherit this mask; only sigwait below sees the signals.
  sigset_t stop_signals = tools::BlockStopSignals();

  std::unique_ptr<standin::Server> server;
  // Takes over the data set, so `data` must not be used afterwards. On success the accept loop has
  // normally begun, so the files written below announce a server that can be reached.
  if (util::Error err = standin::Server::Start(std::move(data), so, &server)) {
    std::cerr << "quarmond-standin: " << err.message() << "\n";
    return 1;
  }
  // The CA file and the ready file exist before the URL is printed.
  if (opts.contains("--ca-out") && !tools::WriteText(opts["--ca-out"], server->cert_pem())) {
    std::cerr << "quarmond-standin: cannot write " << opts["--ca-out"] << "\n";
    return 1;
  }
  // Written after the CA file, so whoever waits for this file can already read the certificate.
  // Returning early destroys `server`, whose destructor stops it and joins its thread.
  if (opts.contains("--ready-file") &&
      !tools::WriteText(opts["--ready-file"], server->base_url() + "\n")) {
    std::cerr << "quarmond-standin: cannot write " << opts["--ready-file"] << "\n";
    return 1;
  }
  // std::endl flushes, so a parent reading through a pipe gets the URL at once.
  std::cout << server->base_url() << std::endl;

  int sig = 0;
  sigwait(&stop_signals, &sig);
  // Stopping first joins the serving thread, so the counts printed next are final. The
  // destructor's second Stop finds the thread joined and the log closed.
  server->Stop();
  std::cerr << standin::Server::StatsJson(server->stats()) << std::endl;
  return 0;
}
