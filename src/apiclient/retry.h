// Retry strategies: asked after every attempt of a request whether to send
// it again and after how long.
#ifndef QSR_APICLIENT_RETRY_H_
#define QSR_APICLIENT_RETRY_H_

#include <utility>

#include "util/error.h"
#include "util/format.h"

namespace apiclient {

struct Response;

class RetryStrategy {
 public:
  virtual ~RetryStrategy() = default;
  // Called after attempt `attempt` (from 0) with the delay this strategy
  // returned the time before (0 before the first call), the attempt's
  // response (null when none arrived) and its transport error. Gives
  // (send again, the delay to wait first).
  virtual std::pair<bool, util::Duration> Retry(util::Duration* delay, int attempt,
                                                const Response* response,
                                                const util::Error& transport) = 0;
  // For strategies that judge by status code; the client never calls it.
  virtual std::pair<bool, util::Duration> ShouldRetry(int status) = 0;
};

// Never sends again.
class NeverRetryPolicy : public RetryStrategy {
 public:
  std::pair<bool, util::Duration> Retry(util::Duration*, int, const Response*,
                                        const util::Error&) override {
    return {false, util::Duration::zero()};
  }
  std::pair<bool, util::Duration> ShouldRetry(int) override { return {false, util::Duration::zero()}; }
};

}  // namespace apiclient

#endif  // QSR_APICLIENT_RETRY_H_
