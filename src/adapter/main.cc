// quarmond-sca-results: after a Brisq scan builds the policy-violation review
// comment, after a Sagewise scan collects the fix-PR issues (see dispatch.h).
// Everything else happens inside the adapter runtime, which hands the exit
// status back here: main is the one place that ends the process.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "adapter/entry_points.h"
#include "adapter/run_config.h"
#include "adapter/state.h"
#include "cliopt/flags.h"
#include "cliopt/output.h"
#include "log/console.h"
#include "log/progress.h"
#include "sdk/adapter.h"
#include "util/process.h"

int main(int argc, char** argv) {
  util::SetProcessArgs(argc, argv);
  // Everything taken from the environment is read here, once, and checked
  // before anything else, so a bad value ends the run before the document
  // is read. The configuration lives until the end of the run.
  static adapter::RunConfig config;
  if (util::Error err = adapter::ReadRunConfig(&std::getenv, &config)) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 2;
  }
  logging::SetConsoleSettings(config.console);
  // The progress line is timed by the clock of the run's Env, the one its
  // API client waits by.
  logging::SetProgressClock(adapter::SlotEnv().Time());
  cliopt::CommandLine().SetOutput(
      std::make_unique<cliopt::AppendDashWriter>(std::make_unique<cliopt::FileOutput>(stderr)));

  int status = 0;
  sdk::New<adapter::State>("Quarmond SCA Results", "ConfiguredExecutable",
                           sdk::MainOperations<adapter::State>(&status))
      ->Run(adapter::ResultsCallback(config));
  return status;
}
