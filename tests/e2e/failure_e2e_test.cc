// Runs that fail against the stand-in: a token the server refuses, and a
// server certificate that nothing in the environment vouches for. Either
// way the status is 1, one error line says why, and the document is still
// written back.
#include <gtest/gtest.h>

#include "harness.h"
#include "json/decode.h"
#include "saved_document.h"

namespace e2e {
namespace {

using Failure = StandinTest;

std::string ErrorLine(const std::string& out) {
  size_t at = out.find("ERROR: ");
  if (at == std::string::npos) return "";
  size_t end = out.find('\n', at);
  return out.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST_F(Failure, RefusedTokenEndsWithStatusOneAndTheDocumentWritten) {
  struct Case {
    std::string example;
    std::string line_start;
  } cases[] = {
      {"brisq", "ERROR: unable to obtain new access token: Invalid credentials: "},
      {"sagewise", "ERROR: Unable to obtain new access tokenInvalid credentials: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.example);
    std::string dir = Copy(c.example);
    WriteFile(dir + "/state.json",
              ReplaceAll(ReadFile(dir + "/state.json"), kSampleToken, "not-the-api-token"));
    RunResult r = RunIn(dir);
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_EQ(ErrorLine(r.out).rfind(c.line_start, 0), 0u) << r.out;

    std::string text = ReadFile(dir + "/state.json");
    SavedDocument doc;
    ASSERT_FALSE(json::Decode(text, &doc)) << text;
    // Written back: the Ombrin options are dropped by every save.
    EXPECT_EQ(Member(text, "data").find("\"ombrin\""), std::string::npos) << text;
    EXPECT_EQ(doc.Data.QuarmondSCA.Token, "not-the-api-token");
    EXPECT_EQ(json::Elems(doc.Data.Commenter.Issues).size(), 1u);
    EXPECT_FALSE(doc.Data.QuarmondSCA.Issues);
    EXPECT_EQ(doc.Data.QuarmondSCA.Project.ID, "");
    ASSERT_TRUE(doc.Data.Commenter.Test);
    if (c.example == "brisq") {
      ASSERT_EQ(doc.Data.Commenter.Test->count("quarmond"), 1u) << text;
      EXPECT_FALSE(doc.Data.Commenter.Test->at("quarmond").ResultFetcher.Successful);
      EXPECT_TRUE(doc.Data.Commenter.Test->at("licenceaudit").ResultFetcher.Successful);
    } else {
      EXPECT_EQ(doc.Data.Commenter.Test->count("quarmond"), 0u) << text;
    }
  }
}

TEST_F(Failure, SelfSignedServerIsRefusedWithoutItsCertificateInTheEnvironment) {
  std::string dir = Copy("brisq");
  std::map<std::string, std::string> env = AdapterEnv("");
  // Only the system's store is left, which does not hold the stand-in's CA.
  env["-SSL_CERT_DIR"] = "";
  RunResult r = RunAdapter(dir, {}, env);
  EXPECT_EQ(r.status, 1) << Describe(r);
  std::string line = ErrorLine(r.out);
  EXPECT_EQ(line.rfind("ERROR: unable to obtain new access token: ", 0), 0u) << r.out;
  EXPECT_NE(line.find("certificate"), std::string::npos) << r.out;

  SavedDocument doc;
  ASSERT_FALSE(json::Decode(ReadFile(dir + "/state.json"), &doc));
  ASSERT_TRUE(doc.Data.Commenter.Test);
  ASSERT_EQ(doc.Data.Commenter.Test->count("quarmond"), 1u);
  EXPECT_FALSE(doc.Data.Commenter.Test->at("quarmond").ResultFetcher.Successful);

  // Nothing reached the server beyond the refused handshake.
  StandinStats stats;
  ASSERT_TRUE(standin_->Stop(&stats));
  EXPECT_EQ(stats.requests, 0);
}

}  // namespace
}  // namespace e2e
