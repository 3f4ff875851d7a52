// The program with the request settings of the environment: a bad value of
// either variable ends the run with status 2 before anything is read, sent
// or written; good values give the saved document and the log lines of a
// run without them.
#include <gtest/gtest.h>

#include "harness.h"

namespace e2e {
namespace {

using RequestSettings = StandinTest;

// The log lines without their timestamps (what comes before the logger name).
std::string WithoutTimes(const std::string& out) {
  std::string kept;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    size_t name = line.find(" [");
    kept += (name == std::string::npos ? line : line.substr(name + 1)) + "\n";
    start = end + 1;
  }
  return kept;
}

TEST_F(RequestSettings, BadValueEndsTheRunBeforeTheDocument) {
  const std::string work = Copy("sagewise");
  const std::string before = ReadFile(work + "/state.json");
  struct Case {
    const char* name;
    const char* value;
    std::string want_err;
  } cases[] = {
      {"QUARMOND_SCA_PARALLEL_REQUESTS", "0",
       "QUARMOND_SCA_PARALLEL_REQUESTS must be a whole number from 1 to 64, not \"0\"\n"},
      {"QUARMOND_SCA_PARALLEL_REQUESTS", "8 ",
       "QUARMOND_SCA_PARALLEL_REQUESTS must be a whole number from 1 to 64, not \"8 \"\n"},
      {"QUARMOND_SCA_RETRIES", "many",
       "QUARMOND_SCA_RETRIES must be a whole number from 0 to 10, not \"many\"\n"},
  };
  for (const Case& c : cases) {
    auto env = AdapterEnv(standin_->ca_file());
    env[c.name] = c.value;
    RunResult r = RunAdapter(work, {"--new-log"}, env);
    EXPECT_EQ(r.status, 2) << Describe(r);
    EXPECT_EQ(r.err, c.want_err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(ReadFile(work + "/state.json"), before);
  StandinStats stats;
  ASSERT_TRUE(standin_->Stop(&stats));
  EXPECT_EQ(stats.requests, 0);
}

TEST_F(RequestSettings, ParallelRunsSaveWhatASequentialRunSaves) {
  for (const char* example : {"sagewise", "brisq"}) {
    SCOPED_TRACE(example);
    const std::string sequential = Copy(example);
    const std::string parallel = Copy(example);
    RunResult one = RunIn(sequential, {"--debug"});
    ASSERT_EQ(one.status, 0) << Describe(one);
    auto env = AdapterEnv(standin_->ca_file());
    env["QUARMOND_SCA_PARALLEL_REQUESTS"] = "16";
    env["QUARMOND_SCA_RETRIES"] = "2";
    RunResult many = RunAdapter(parallel, {"--debug"}, env);
    ASSERT_EQ(many.status, 0) << Describe(many);
    EXPECT_EQ(WithoutTimes(many.out), WithoutTimes(one.out));
    EXPECT_NE(one.out.find("Bearer token retrieved successfully"), std::string::npos);
    EXPECT_EQ(ReadFile(parallel + "/state.json"), ReadFile(sequential + "/state.json"));
  }
}

}  // namespace
}  // namespace e2e
