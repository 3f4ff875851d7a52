/*
 * Runs short step lists through RunSteps and checks the three ways a list can end early or fail.
 * Each step notes its name in the run record, so the recorded names show which steps ran and in
 * what order.
 */
#include "adapter/steps.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace adapter {
namespace {

struct TraceRun {
  std::vector<std::string> taken;
  bool done = false;
};

Step<TraceRun> Passes(const std::string& name) {
  // The name is captured by value because the returned step outlives the parameter.
  return {[name](TraceRun& run) {
    run.taken.push_back(name);
    return util::Error();
  }};
}

TEST(Steps, StopAtTheFirstFailureWordedByItsRow) {
  const util::Error cause = util::Error::New("refused");
  const std::vector<Step<TraceRun>> steps = {
      Passes("a"),
      {[&](TraceRun& run) {
         run.taken.push_back("b");
         return cause;
       },
       "step b failed: %w", 7},
      Passes("c"),
  };
  TraceRun run;
  util::Error err;
  const Step<TraceRun>* failed = RunSteps(steps, run, &err);
  ASSERT_EQ(failed, &steps[1]);
  // The row's own 7, not the default status of 1.
  EXPECT_EQ(failed->status, 7);
  EXPECT_EQ(err.message(), "step b failed: refused");
  // %w keeps the cause reachable behind the new wording.
  EXPECT_TRUE(err.Is(cause));
  EXPECT_EQ(run.taken, (std::vector<std::string>{"a", "b"}));
}

TEST(Steps, AsIsKeepsTheStepsOwnError) {
  // The text holds a percent sign, which stays as it is because Worded returns a kAsIs error
  // without formatting.
  const util::Error own = util::Error::New("100% its own text");
  const std::vector<Step<TraceRun>> steps = {{[&](TraceRun&) { return own; }, kAsIs}};
  TraceRun run;
  util::Error err;
  ASSERT_EQ(RunSteps(steps, run, &err), steps.data());
  EXPECT_EQ(err, own);  // the very error, not a copy of its text
}

TEST(Steps, DoneEndsTheListWithSuccess) {
  const std::vector<Step<TraceRun>> steps = {
      Passes("a"),
      {[](TraceRun& run) {
        run.taken.push_back("stop");
        run.done = true;
        return util::Error();
      }},
      Passes("never"),
  };
  TraceRun run;
  util::Error err;
  // Null means success here, even though the last step never ran.
  EXPECT_EQ(RunSteps(steps, run, &err), nullptr);
  EXPECT_FALSE(err);
  EXPECT_EQ(run.taken, (std::vector<std::string>{"a", "stop"}));
}

}  // namespace
}  // namespace adapter
