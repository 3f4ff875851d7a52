#include "adapter/dispatch.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/encode.h"
#include "log/logger.h"
#include "testing/log_capture.h"

namespace adapter {
namespace {

const char kW1[] =
    "warning: PR Comment feature is enabled only for Brisq Scan. Skipping it for this run.";
const char kI1[] =
    "info: Skipping Quarmond SCA issues retrieval as \"quarmondsca.fixpr.enabled\" is configured "
    "to false";
const char kW2[] =
    "warning: Fix PR feature is enabled only for Sagewise Scan. Skipping it for this run.";
const char kI2[] =
    "info: Skipping Quarmond SCA create comments as \"quarmondsca.automation.prComment\" or "
    "\"quarmondsca.fixpr.enabled\" is configured to false";

enum class Called { kNothing, kBrisq, kFixPR };

TEST(Dispatch, FlagsChooseTheWayOfWorking) {
  const std::string kOther = R"("other":{"resultFetcher":{"successful":true}})";
  const std::string kUnchanged = "{" + kOther + "}";
  const std::string kQuarmondOk =
      "{" + kOther + R"(,"quarmond":{"resultFetcher":{"successful":true}}})";
  const std::string kQuarmondFailed =
      "{" + kOther + R"(,"quarmond":{"resultFetcher":{"successful":false}}})";
  struct Case {
    bool full, prComment, enabled;
    std::string brisqError;  // empty: the comment is built
    int fixPRStatus;
    std::vector<std::string> logged;
    Called called;
    int status;
    std::string test;  // the commenter's Test afterwards
  };
  const Case cases[] = {
      {true, true, true, "", 0, {kW1}, Called::kFixPR, 0, kUnchanged},
      {true, true, true, "", 1, {kW1}, Called::kFixPR, 1, kUnchanged},
      {true, true, false, "", 0, {kW1, kI1}, Called::kNothing, 0, kUnchanged},
      {true, false, true, "", 1, {}, Called::kFixPR, 1, kUnchanged},
      {true, false, false, "", 0, {kI1}, Called::kNothing, 0, kUnchanged},
      {false, true, true, "", 0, {kW2}, Called::kBrisq, 0, kQuarmondOk},
      {false, true, false, "", 0, {}, Called::kBrisq, 0, kQuarmondOk},
      {false,
       true,
       false,
       "no report found",
       0,
       {"error: no report found"},
       Called::kBrisq,
       1,
       kQuarmondFailed},
      {false, false, true, "", 0, {kW2, kI2}, Called::kNothing, 0, kUnchanged},
      {false, false, false, "", 0, {kI2}, Called::kNothing, 0, kUnchanged},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    testsupport::LogCapture capture;

    State state;
    state.QuarmondSCA.Scan.Full = c.full;
    state.QuarmondSCA.Automation.PRComment = c.prComment;
    state.QuarmondSCA.FixPR.Enabled = c.enabled;
    state.Commenter.SetFetchSuccessful("other", true);

    Called called = Called::kNothing;
    WaysOfWorking ways{[&](State& s) {
                         EXPECT_EQ(&s, &state);
                         called = Called::kBrisq;
                         return c.brisqError.empty() ? util::Error()
                                                     : util::Error::New(c.brisqError);
                       },
                       [&](State& s) {
                         EXPECT_EQ(&s, &state);
                         called = Called::kFixPR;
                         return c.fixPRStatus;
                       }};
    EXPECT_EQ(Dispatch(state, ways), c.status);
    EXPECT_EQ(called, c.called);
    EXPECT_EQ(capture.Lines(), c.logged);
    std::string test;
    ASSERT_FALSE(json::EncodeCompact(state.Commenter.Test, &test));
    EXPECT_EQ(test, c.test);
  }
}

}  // namespace
}  // namespace adapter
