// The start both ways of working share: the server settings and the
// Marrick scan checked, the run's one client made, the API token exchanged.
// The two ways take these steps in orders of their own (the review comment
// makes its client before it looks for the report, fix-PR after it has read
// the run summary) and word the token exchange's failure differently, so
// what is shared are the steps and the record they fill, not an order.
#ifndef QSR_ADAPTER_WAY_START_H_
#define QSR_ADAPTER_WAY_START_H_

#include <memory>
#include <string>

#include "adapter/env.h"
#include "adapter/run_config.h"
#include "adapter/state.h"
#include "apiclient/client.h"
#include "util/error.h"

namespace adapter {

// One call of a way of working: where it reaches the world, the settings it
// makes its client with, the state it reads and changes, and what its start
// sets up. Each way's own record derives from it.
struct Session {
  Session(Env& env, const RunConfig& config, State& state)
      : env(env), config(config), state(state) {}

  Env& env;
  const RunConfig& config;
  State& state;
  // Set by MakeClient. The run holds it alone, but apiclient::New (behind
  // the Env) hands a client out shared.
  std::shared_ptr<apiclient::APIClientImpl> client;
  std::string bearer_token;  // set by ExchangeToken
  bool done = false;         // set by a step that ends the run early with success
};

// "Missing mandatory fields: ..." when the server URL or the API token is
// empty.
util::Error CheckServerSettings(Session& session);

// "There is no marrick scan to gather results from" when the Marrick scan
// has not completed.
util::Error CheckScanCompleted(Session& session);

// Makes the run's client for the state's URL with the options of the run
// configuration; "Unable to create API Client %v" with the constructor's
// error. A client made for plain http:// to a host that is not loopback
// gives the Env one notice (PlainHTTPWarning, plain_http.h), so a run
// warns once, and before the token is sent.
util::Error MakeClient(Session& session);

// Exchanges the API token for the bearer token through the Env. Gives the
// exchange's error unworded: each way of working words it its own way.
util::Error ExchangeToken(Session& session);

}  // namespace adapter

#endif  // QSR_ADAPTER_WAY_START_H_
