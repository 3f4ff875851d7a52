// The program with the request settings of the environment: a bad value of
// any of them ends the run with status 2 before anything is read, sent or
// written; good values give the saved document and the log lines of a run
// without them, and the trace a line for each request.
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
      {"QUARMOND_SCA_TRACE", "yes", "QUARMOND_SCA_TRACE must be 0 or 1, not \"yes\"\n"},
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

// The request trace: one line on standard error for each request the
// server received, naming none of the tokens, with the log and the saved
// document those of a run without it; "0" writes none.
TEST_F(RequestSettings, TraceWritesALinePerRequestAndChangesNothingElse) {
  const std::string plain = Copy("sagewise");
  const std::string traced = Copy("sagewise");
  const std::string off = Copy("sagewise");
  RunResult one = RunIn(plain, {"--debug"});
  ASSERT_EQ(one.status, 0) << Describe(one);
  EXPECT_EQ(one.err, "");
  auto env = AdapterEnv(standin_->ca_file());
  env["QUARMOND_SCA_TRACE"] = "1";
  RunResult with = RunAdapter(traced, {"--debug"}, env);
  ASSERT_EQ(with.status, 0) << Describe(with);
  EXPECT_EQ(WithoutTimes(with.out), WithoutTimes(one.out));
  EXPECT_EQ(ReadFile(traced + "/state.json"), ReadFile(plain + "/state.json"));
  int lines = 0;
  for (size_t at = 0; at < with.err.size(); ++lines) {
    size_t end = with.err.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const std::string line = with.err.substr(at, end - at);
    EXPECT_EQ(line.rfind("trace: ", 0), 0u) << line;
    EXPECT_NE(line.find(" attempt=first status=200 type=\""), std::string::npos) << line;
    EXPECT_NE(line.find(" proxy=none redirects=0"), std::string::npos) << line;
    at = end + 1;
  }
  EXPECT_NE(with.err.find("trace: POST " + standin_->base_url() + "/api/tokens/authenticate "),
            std::string::npos)
      << with.err;
  EXPECT_EQ(with.err.find("standin-api-token-webshop"), std::string::npos);
  EXPECT_EQ(with.err.find("earer"), std::string::npos);

  env["QUARMOND_SCA_TRACE"] = "0";
  RunResult none = RunAdapter(off, {"--debug"}, env);
  ASSERT_EQ(none.status, 0) << Describe(none);
  EXPECT_EQ(none.err, "");
  // Three runs of the same requests, one of them traced.
  StandinStats stats;
  ASSERT_TRUE(standin_->Stop(&stats));
  EXPECT_EQ(3 * lines, stats.requests);
}

}  // namespace
}  // namespace e2e
