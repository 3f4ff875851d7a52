// The two settings of how the adapter talks to the server, read from the
// environment once at start-up:
//
// - QUARMOND_SCA_PARALLEL_REQUESTS, a whole number from 1 to 64: how many
//   requests may be in flight at once. Unset, empty or 1: one at a time.
// - QUARMOND_SCA_RETRIES, a whole number from 0 to 10: how often a request
//   the server refused (429, 503) or could not be reached for is sent
//   again, whatever its method, and a GET that failed in passing (502, 504,
//   a connection lost or silent before any answer). Unset, empty or 0:
//   never. With retries on, the client also paces its requests once the
//   server refuses one, holds them for a Retry-After, and keeps to a retry
//   budget for the whole run (see apiclient/outcome.h, apiclient/pacer.h
//   and apiclient/retry.h).
//
// Neither changes what a run reads, logs or writes; with the defaults the
// client is made exactly as without them. Both are part of the run
// configuration (run_config.h), which also makes the client options.
#ifndef QSR_ADAPTER_REQUEST_SETTINGS_H_
#define QSR_ADAPTER_REQUEST_SETTINGS_H_

#include <cstdint>
#include <functional>

#include "apiclient/transport.h"
#include "util/error.h"
#include "util/format.h"

namespace adapter {

struct RequestSettings {
  int parallel_requests = 1;
  int retries = 0;
  // Not read from the environment: tests set smaller ones to meet the
  // limits in a short run. Defaults as the transport's own.
  util::Duration request_timeout = apiclient::TransportOptions{}.RequestTimeout;
  int64_t ahead_budget_bytes = apiclient::TransportOptions{}.AheadBudgetBytes;
};

// Reads both variables through `getenv` (which gives null for an unset
// one). A value that is not a whole number in range, or has anything after
// it, gives an error naming the variable and the value.
util::Error ReadRequestSettings(const std::function<const char*(const char*)>& getenv,
                                RequestSettings* settings);

}  // namespace adapter

#endif  // QSR_ADAPTER_REQUEST_SETTINGS_H_
