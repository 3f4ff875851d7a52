// quarmond-sca-results: after a Brisq scan builds the policy-violation review
// comment, after a Sagewise scan collects the fix-PR issues (see dispatch.h).
// Everything else happens inside the adapter runtime, which hands the exit
// status back here: main is the one place that ends the process.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "adapter/dispatch.h"
#include "adapter/request_settings.h"
#include "adapter/state.h"
#include "cliopt/flags.h"
#include "cliopt/output.h"
#include "sdk/adapter.h"
#include "util/process.h"

int main(int argc, char** argv) {
  util::SetProcessArgs(argc, argv);
  // The environment's request settings are checked before anything else,
  // so a bad value ends the run before the document is read.
  if (util::Error err =
          adapter::ReadRequestSettings(&std::getenv, &adapter::runRequestSettings())) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 2;
  }
  cliopt::CommandLine().SetOutput(
      std::make_shared<cliopt::AppendDashWriter>(std::make_shared<cliopt::FileOutput>(stderr)));

  int status = 0;
  sdk::New<adapter::State>("Quarmond SCA Results", "ConfiguredExecutable",
                           sdk::MainOperations<adapter::State>(&status))
      ->Run(adapter::results);
  return status;
}
