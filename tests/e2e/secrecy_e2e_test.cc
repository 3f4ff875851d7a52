// Neither the API token nor a bearer token may show up in anything the
// adapter prints, under any log form, on success or on a refused token.
//
// The stand-in hands out a fresh random bearer token on every exchange, so
// the test cannot know the one the adapter got. It looks instead for any
// text of the stand-in's token shape (a run of at least 32 lower-case hex
// digits, which no id in the sample data has), after checking on a token of
// its own that this is the shape the server uses.
#include <regex>

#include <gtest/gtest.h>
#include <httplib.h>

#include "harness.h"
#include "json/decode.h"
#include "json/record.h"

namespace e2e {
namespace {

struct TokenAnswer {
  std::string BearerToken;
};
JSON_RECORD(TokenAnswer, JSON_FIELD(BearerToken, "bearerToken"));

const std::regex kBearerShape("[0-9a-f]{32,}");
constexpr const char* kRefusedToken = "refused-api-token-5ec1e7";

struct LogForm {
  const char* name;
  std::vector<std::string> switches;
  enum { kPlain, kConsole, kJson } lines;
};

void PrintTo(const LogForm& form, std::ostream* os) { *os << form.name; }

class Secrecy : public StandinTest, public ::testing::WithParamInterface<LogForm> {
 protected:
  // A copy whose document leaves the log form to the switches alone (the
  // samples switch the timestamped form on through the Ombrin options).
  std::string CopyWithToken(const std::string& example, const std::string& token) {
    std::string dir = Copy(example);
    std::string text = ReadFile(dir + "/state.json");
    text = ReplaceAll(text, "\"newlog\": true", "\"newlog\": false");
    text = ReplaceAll(text, kSampleToken, token);
    WriteFile(dir + "/state.json", text);
    return dir;
  }
};

TEST_P(Secrecy, NoTokenInAnyOutput) {
  // The server's bearer tokens have the shape looked for below.
  httplib::SSLClient client("127.0.0.1", standin_->port());
  client.set_ca_cert_path(standin_->ca_file());
  client.enable_server_certificate_verification(true);
  auto res = client.Post(
      "/api/tokens/authenticate",
      {{"Authorization", std::string("token ") + kSampleToken}, {"Accept", "application/json"}}, "",
      "application/json");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  TokenAnswer answer;
  ASSERT_FALSE(json::Decode(res->body, &answer)) << res->body;
  ASSERT_TRUE(std::regex_match(answer.BearerToken, kBearerShape)) << answer.BearerToken;

  const LogForm& form = GetParam();
  struct Case {
    std::string example, token;
    int status;
  } cases[] = {
      {"brisq", kSampleToken, 0},
      {"sagewise", kSampleToken, 0},
      {"brisq", kRefusedToken, 1},
      {"sagewise", kRefusedToken, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.example + " with " + c.token);
    RunResult r = RunIn(CopyWithToken(c.example, c.token), form.switches);
    ASSERT_EQ(r.status, c.status) << Describe(r);
    for (const std::string* out : {&r.out, &r.err}) {
      EXPECT_EQ(out->find(kSampleToken), std::string::npos) << *out;
      EXPECT_EQ(out->find(kRefusedToken), std::string::npos) << *out;
      std::smatch m;
      EXPECT_FALSE(std::regex_search(*out, m, kBearerShape)) << m.str() << " in\n" << *out;
    }
    // The switches really chose the form this case is about.
    ASSERT_FALSE(r.out.empty());
    bool console = r.out.find("[Quarmond SCA Results] ") != std::string::npos;
    EXPECT_EQ(console, form.lines == LogForm::kConsole) << r.out;
    EXPECT_EQ(r.out[0] == '{', form.lines == LogForm::kJson) << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    LogForms, Secrecy,
    ::testing::Values(LogForm{"Plain", {}, LogForm::kPlain},
                      LogForm{"PlainDebug", {"--debug"}, LogForm::kPlain},
                      LogForm{"NewLog", {"--new-log"}, LogForm::kConsole},
                      LogForm{"NewLogDebug", {"--new-log", "--debug"}, LogForm::kConsole},
                      LogForm{"Json", {"--new-log", "--json-log"}, LogForm::kJson},
                      LogForm{"JsonDebug", {"--new-log", "--json-log", "--debug"}, LogForm::kJson}),
    [](const ::testing::TestParamInfo<LogForm>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
