// Stands in for the Sagewise-scan way of working until it is linked in.
#include "adapter/fix_pr.h"

#include "log/logger.h"

namespace adapter {

int fixPRResults(State& /*state*/) {
  logging::Error("the Sagewise-scan fix-PR issues are not built into this program yet");
  return 1;
}

}  // namespace adapter
