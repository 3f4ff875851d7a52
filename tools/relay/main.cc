// quarmond-relay: a delaying TCP relay on loopback for tests and benchmarks.
//
//   quarmond-relay --round-trip-ms MS [--port N] [--forward PORT]
//                  [--max-connections N] [--lifetime S] [--ready-file FILE]
//
// Without --forward it is a CONNECT proxy for loopback targets (use it as
// https_proxy=http://127.0.0.1:PORT); with it, every connection goes to
// 127.0.0.1:PORT. Once listening it writes "http://127.0.0.1:PORT" and a
// newline to the ready file (through a rename) and prints the same line.
// It ends on SIGTERM or SIGINT, or after --lifetime seconds (default 3600),
// and then prints {"connections":N,"refused":M} on standard error.
#include <signal.h>

#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "tools/common/tool_args.h"
#include "tools/relay/relay.h"

namespace {

constexpr const char* kUsage =
    "usage: quarmond-relay --round-trip-ms MS [--port N] [--forward PORT] [--max-connections N]\n"
    "                      [--lifetime S] [--ready-file FILE]\n";

int Usage(const std::string& problem) {
  std::cerr << "quarmond-relay: " << problem << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  tools::Args args;
  std::string problem;
  if (!tools::ReadArgs(argc, argv,
                       {"--round-trip-ms", "--port", "--forward", "--max-connections", "--lifetime",
                        "--ready-file"},
                       {}, &args, &problem))
    return Usage(problem);
  if (args.help) {
    std::cout << kUsage;
    return 0;
  }
  std::map<std::string, std::string>& opts = args.values;
  if (!opts.contains("--round-trip-ms")) return Usage("--round-trip-ms is required");
  int64_t rtt = 0, port = 0, forward = 0, max_conns = 0, lifetime = 0;
  if (!tools::IntArg(args, "--round-trip-ms", 0, 0, 60000, &rtt))
    return Usage("--round-trip-ms must be 0 to 60000");
  if (!tools::IntArg(args, "--port", 0, 0, 65535, &port)) return Usage("--port must be 0 to 65535");
  if (!tools::IntArg(args, "--forward", 0, 1, 65535, &forward))
    return Usage("--forward must be 1 to 65535");
  if (!tools::IntArg(args, "--max-connections", 256, 1, 1024, &max_conns))
    return Usage("--max-connections must be 1 to 1024");
  if (!tools::IntArg(args, "--lifetime", 3600, 1, 86400, &lifetime))
    return Usage("--lifetime must be 1 to 86400");

  relay::Options ro;
  ro.round_trip = std::chrono::milliseconds(rtt);
  ro.port = static_cast<int>(port);
  ro.forward_port = static_cast<int>(forward);
  ro.max_connections = static_cast<int>(max_conns);

  sigset_t stop_signals = tools::BlockStopSignals();

  std::unique_ptr<relay::Relay> r;
  if (util::Error err = relay::Relay::Start(ro, &r)) {
    std::cerr << "quarmond-relay: " << err.message() << "\n";
    return 1;
  }
  std::string url = "http://127.0.0.1:" + std::to_string(r->port());
  if (opts.contains("--ready-file") && !tools::WriteText(opts["--ready-file"], url + "\n")) {
    std::cerr << "quarmond-relay: cannot write " << opts["--ready-file"] << "\n";
    return 1;
  }
  std::cout << url << std::endl;

  timespec limit{static_cast<time_t>(lifetime), 0};
  sigtimedwait(&stop_signals, nullptr, &limit);
  r->Stop();
  relay::Stats st = r->stats();
  std::cerr << "{\"connections\":" << st.connections << ",\"refused\":" << st.refused << "}"
            << std::endl;
  return 0;
}
