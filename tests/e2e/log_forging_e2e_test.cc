// Text from outside (a server's error message, a report file's name) cannot
// forge log lines or drive the terminal in any log form: in the text forms
// its control characters are shown escaped, so one entry is one line; the
// JSON form escapes them as JSON does.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "testing/loopback_server.h"

namespace e2e {
namespace {

constexpr const char* kScanFolder = "marrick/runs/2024-05-02-09-41-07-512/scan/";

std::vector<std::string> Lines(const std::string& out) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(out.substr(start, nl - start));
  }
  if (start < out.size()) lines.push_back(out.substr(start));
  return lines;
}

TEST(LogForging, OutsideTextCannotStartALineOrReachTheTerminal) {
  testsupport::TempDir tmp;
  testsupport::LoopbackServer server(testsupport::LoopbackServer::Scheme::kHttps);
  server.Post("/api/tokens/authenticate", [](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_content(R"({"errorMessage":"denied\r\n::error::forged\u001b[2J\u007f"})",
                    "application/json");
  });
  ASSERT_FALSE(server.Start());

  struct Form {
    const char* name;
    std::vector<std::string> switches;
    bool timestamped;   // console lines rather than bare messages
    size_t lines;       // the bare form shows the debug line too
    std::string error;  // how the server's message shows
    std::string file;   // how the report's name shows
  } forms[] = {
      {"bare",
       {},
       false,
       3,
       "denied\\r\\n::error::forged\\x1b[2J\\x7f",
       "z\\r\\n::warning::forged\\x1b[1A.json"},
      {"console",
       {"--new-log"},
       true,
       2,
       "denied\\r\\n::error::forged\\x1b[2J\\x7f",
       "z\\r\\n::warning::forged\\x1b[1A.json"},
      // JSON strings may hold DEL as it is.
      {"json",
       {"--new-log", "--json-log"},
       false,
       2,
       "denied\\r\\n::error::forged\\u001b[2J\x7f",
       "z\\r\\n::warning::forged\\u001b[1A.json"},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    std::string dir = CopyExample("brisq", tmp.path(), server.base_url());
    WriteFile(dir + "/state.json",
              ReplaceAll(ReadFile(dir + "/state.json"), "\"newlog\": true", "\"newlog\": false"));
    // A second report, named to forge a line of its own in the warning that
    // names both.
    std::string report = ReadFile(dir + "/" + kScanFolder + "webshop-1.4.0-brisq-scan.json");
    WriteFile(dir + "/" + kScanFolder + "z\r\n::warning::forged\x1b[1A.json", report);

    RunResult r = RunAdapter(dir, form.switches, AdapterEnv(server.ca_file()));
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_EQ(r.out.find_first_of("\r\x1b"), std::string::npos) << Describe(r);
    std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), form.lines) << Describe(r);  // the warning first, the error last
    for (const std::string& line : lines) {
      EXPECT_NE(line.rfind("::", 0), 0u) << line;
      if (form.timestamped) {
        EXPECT_EQ(line.rfind("20", 0), 0u) << line;
      }
    }
    EXPECT_NE(lines[0].find(form.file), std::string::npos) << lines[0];
    EXPECT_NE(lines.back().find("unable to obtain new access token: " + form.error),
              std::string::npos)
        << lines.back();
  }
}

}  // namespace
}  // namespace e2e
