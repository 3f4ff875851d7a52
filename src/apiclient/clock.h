// The client's names for the program's clock (util/clock.h): the back-off
// waits and the pacer take time from an apiclient::Clock, which is the one
// the run's Env hands out.
#ifndef QSR_APICLIENT_CLOCK_H_
#define QSR_APICLIENT_CLOCK_H_

#include "util/clock.h"

namespace apiclient {

using Clock = util::Clock;
using ManualClock = util::ManualClock;
using util::SystemClock;

}  // namespace apiclient

#endif  // QSR_APICLIENT_CLOCK_H_
