#include "apiclient/transfer_threads.h"

#include <sched.h>

#include <algorithm>

namespace apiclient {

int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

int TransferThreads(int parallel, int cores, int requested) {
  int want = requested > 0 ? requested : std::min(cores, kMostTransferThreads);
  return std::max(1, std::min(want, parallel));
}

bool SpreadOverThreads(int parallel, std::chrono::nanoseconds round_trip) {
  return round_trip < std::max(1, parallel) * kAnswerCost;
}

}  // namespace apiclient
