// The program's command line without a server: the model switch, the help
// request and a rejected switch, each ending before any document is read.
#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "harness.h"
#include "json/decode.h"
#include "json/record.h"
#include "json/types.h"

namespace e2e {
namespace {

// Mirrors of the printed model, holding just the keys the tests look at. JSON_RECORD ties each
// member to its JSON key, so one json::Decode call fills a PrintedModel together with its nested
// "config" object and the entries under "model".
struct ModelConfig {
  json::List<std::string> Command, In, Out;
};
JSON_RECORD(ModelConfig, JSON_FIELD(Command, "command"), JSON_FIELD(In, "in"),
            JSON_FIELD(Out, "out"));

struct ModelEntry {
  std::string Description, Type;
};
JSON_RECORD(ModelEntry, JSON_FIELD(Description, "description"), JSON_FIELD(Type, "type"));

struct PrintedModel {
  std::string Name, Type, Stage;
  ModelConfig Config;
  json::Map<ModelEntry> Model;
};
JSON_RECORD(PrintedModel, JSON_FIELD(Name, "name"), JSON_FIELD(Type, "type"),
            JSON_FIELD(Stage, "stage"), JSON_FIELD(Config, "config"), JSON_FIELD(Model, "model"));

// Looks for one entry wherever it stands, so a test need not pin down the whole list or its order.
bool Contains(const json::List<std::string>& list, const std::string& s) {
  const auto& v = json::Elems(list);
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(CommandLine, ModelIsPrintedAfterItsWarningsWithoutADocument) {
  testsupport::TempDir tmp;
  // The path named last does not exist: the model never needs it.
  RunResult r = e2e::Run({AdapterBinary(), "--model", "state.json"}, AdapterEnv(""),
                         std::chrono::seconds(60), tmp.path());
  ASSERT_EQ(r.status, 0) << Describe(r);
  // The run's working folder started out empty, so a file here could only have been made by the
  // run.
  EXPECT_FALSE(std::filesystem::exists(tmp.Join("state.json")));

  // The model starts at the first line that holds nothing but "{". Cutting at json_start + 1
  // leaves the preceding line end with the warnings, so a searched warning that ends in "\n"
  // matches even when it is the last one.
  size_t json_start = r.out.find("\n{\n");
  ASSERT_NE(json_start, std::string::npos) << r.out;
  std::string warnings = r.out.substr(0, json_start + 1);
  EXPECT_NE(warnings.find("cant find description method for Completed, please define a method "
                          "'CompletedDesc() string' in marrick\n"),
            std::string::npos)
      << warnings;
  // A brace among the warnings would mean that JSON had begun before the place where the output
  // was split.
  EXPECT_EQ(warnings.find('{'), std::string::npos) << warnings;

  std::string object = r.out.substr(json_start + 1);
  EXPECT_EQ(object.substr(object.size() - 3), "\n}\n");
  PrintedModel model;
  // Decode's result converts to true on failure, hence ASSERT_FALSE.
  ASSERT_FALSE(json::Decode(object, &model)) << object;
  EXPECT_EQ(model.Name, "Quarmond SCA Results");
  EXPECT_EQ(model.Type, "ConfiguredExecutable");
  EXPECT_EQ(model.Stage, "STAGE_PLACE_HOLDER");
  EXPECT_EQ(json::Elems(model.Config.Command), std::vector<std::string>{"quarmond-sca-results"});
  EXPECT_TRUE(Contains(model.Config.In, "quarmondsca.token"));
  EXPECT_TRUE(Contains(model.Config.Out, "commenter.issues"));
  // Must be fatal: the map is dereferenced on the next line.
  ASSERT_TRUE(model.Model);
  EXPECT_EQ(model.Model->at("quarmondsca.url").Description, "URL of Quarmond SCA server");
}

TEST(CommandLine, HelpAndRejectedSwitchesEndBeforeTheDocument) {
  const std::string usage = "Usage of " + AdapterBinary() + ":\n";
  struct Case {
    std::string arg;
    int status;
    std::string err_start;
  } cases[] = {
      {"-h", 0, usage},
      {"--help", 0, usage},
      {"--bogus", 2, "flag provided but not defined: -bogus\n" + usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    RunResult r = e2e::Run({AdapterBinary(), c.arg, "/nonexistent/state.json"}, AdapterEnv(""));
    EXPECT_EQ(r.status, c.status) << Describe(r);
    // Even requested help goes to stderr, with stdout left empty.
    EXPECT_EQ(r.out, "");
    // rfind with position 0 can match only at the start, so 0 means "starts with". For --bogus the
    // error line comes first, naming the switch with a single dash, and the usage text follows.
    EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r.err;
    EXPECT_NE(
        r.err.find("  --name string\n    \tSet adapter name. (default \"Quarmond SCA Results\")\n"),
        std::string::npos)
        << r.err;
  }
}

}  // namespace
}  // namespace e2e
