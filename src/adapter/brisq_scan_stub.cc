// Stands in for the Brisq-scan way of working until it is linked in.
#include "adapter/brisq_scan.h"

namespace adapter {

util::Error createCommentsFromBrisqScan(State& /*state*/) {
  return util::Error::New("the Brisq-scan review comment is not built into this program yet");
}

}  // namespace adapter
