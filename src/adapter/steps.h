// A way of working as a list of named steps over one run record. Each step
// is a function of the record that gives an error or none; its row in the
// list says how its failure reads in this way of working and, where the way
// of working ends with a status, which one. The list runs in order and ends
// at the first failure, or with success at a step that sets the record's
// `done`.
//
//   const std::vector<Step<FixPRRun>> steps = {
//       {CheckServerSettings, kAsIs},
//       {CheckScanCompleted, kAsIs, 0},
//       {ExchangeToken, "Unable to obtain new access token%v "},
//       ...};
//   const Step<FixPRRun>* failed = RunSteps(steps, run, &err);
#ifndef QSR_ADAPTER_STEPS_H_
#define QSR_ADAPTER_STEPS_H_

#include <functional>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/format.h"

namespace adapter {

// The wording of a step whose error is already the text: a text both ways
// of working share, or one that names more than the error (a path, an
// address).
inline constexpr const char* kAsIs = nullptr;

template <class Run>
struct Step {
  std::function<util::Error(Run&)> run;
  // A format whose one placeholder (%v, or %w to keep the error as the
  // cause) takes the step's error; kAsIs gives the step's error itself.
  const char* wording = kAsIs;
  // The status a failure ends with, for a way of working that gives one.
  int status = 1;
};

// The error of a failed step as its row words it.
template <class Run>
util::Error Worded(const Step<Run>& step, util::Error err) {
  if (step.wording == kAsIs) return err;
  return util::Errorf(step.wording, err);
}

// Runs `steps` in order over `run`. Gives the step that failed, with its
// worded error in *err; null when every step passed or one set run.done.
template <class Run>
const Step<Run>* RunSteps(const std::vector<Step<Run>>& steps, Run& run, util::Error* err) {
  for (const Step<Run>& step : steps) {
    if (util::Error failed = step.run(run)) {
      *err = Worded(step, std::move(failed));
      return &step;
    }
    if (run.done) break;
  }
  return nullptr;
}

}  // namespace adapter

#endif  // QSR_ADAPTER_STEPS_H_
