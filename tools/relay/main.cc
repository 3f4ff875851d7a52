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
#include <pthread.h>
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
  std::map<std::string, std::string> opts;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (a != "--round-trip-ms" && a != "--port" && a != "--forward" && a != "--max-connections" &&
        a != "--lifetime" && a != "--ready-file")
      return Usage("unknown argument " + a);
    if (i + 1 >= argc) return Usage(a + " needs a value");
    opts[a] = argv[++i];
  }
  auto number = [&](const char* key, int64_t fallback, int64_t low, int64_t high, int64_t* out) {
    auto it = opts.find(key);
    if (it == opts.end()) {
      *out = fallback;
      return true;
    }
    return tools::ParseInt(it->second, out) && *out >= low && *out <= high;
  };
  if (!opts.contains("--round-trip-ms")) return Usage("--round-trip-ms is required");
  int64_t rtt = 0, port = 0, forward = 0, max_conns = 0, lifetime = 0;
  if (!number("--round-trip-ms", 0, 0, 60000, &rtt))
    return Usage("--round-trip-ms must be 0 to 60000");
  if (!number("--port", 0, 0, 65535, &port)) return Usage("--port must be 0 to 65535");
  if (!number("--forward", 0, 1, 65535, &forward)) return Usage("--forward must be 1 to 65535");
  if (!number("--max-connections", 256, 1, 1024, &max_conns))
    return Usage("--max-connections must be 1 to 1024");
  if (!number("--lifetime", 3600, 1, 86400, &lifetime))
    return Usage("--lifetime must be 1 to 86400");

  relay::Options ro;
  ro.round_trip = std::chrono::milliseconds(rtt);
  ro.port = static_cast<int>(port);
  ro.forward_port = static_cast<int>(forward);
  ro.max_connections = static_cast<int>(max_conns);

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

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
