#include "adapter/dispatch.h"

#include "adapter/brisq_scan.h"
#include "adapter/fix_pr.h"
#include "log/logger.h"

namespace adapter {

WaysOfWorking DefaultWaysOfWorking(Env& env, const RunConfig& config) {
  return WaysOfWorking{
      [&env, &config](State& state) { return createCommentsFromBrisqScan(env, config, state); },
      [&env, &config](State& state) { return fixPRResults(env, config, state); }};
}

int Dispatch(State& state, const WaysOfWorking& ways) {
  const bool sagewise = state.QuarmondSCA.Scan.Full;
  const bool prComment = state.QuarmondSCA.Automation.PRComment;
  const bool fixPR = state.QuarmondSCA.FixPR.Enabled;

  if (sagewise) {
    if (prComment) {
      logging::Warn("PR Comment feature is enabled only for Brisq Scan. Skipping it for this run.");
    }
    if (fixPR) return ways.fixPR(state);
    logging::Info(
        "Skipping Quarmond SCA issues retrieval as \"quarmondsca.fixpr.enabled\" is configured to "
        "false");
    return 0;
  }

  if (fixPR) {
    logging::Warn("Fix PR feature is enabled only for Sagewise Scan. Skipping it for this run.");
  }
  if (!prComment) {
    logging::Info(
        "Skipping Quarmond SCA create comments as \"quarmondsca.automation.prComment\" or "
        "\"quarmondsca.fixpr.enabled\" is configured to false");
    return 0;
  }
  if (util::Error err = ways.brisqScan(state)) {
    state.Commenter.SetFetchSuccessful("quarmond", false);
    logging::Error(err);
    return 1;
  }
  state.Commenter.SetFetchSuccessful("quarmond", true);
  return 0;
}

}  // namespace adapter
