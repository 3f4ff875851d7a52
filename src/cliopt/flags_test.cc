#include "cliopt/flags.h"

#include <gtest/gtest.h>

namespace cliopt {
namespace {

using Args = std::vector<std::string>;

// Entries are in name order, not the order of registration: the fixture registers model first, yet
// debug leads here. A default is shown only when it is not false or empty, so just the name entry
// has one. The second dash comes from AppendDashWriter, not from the parser.
const char kUsage[] =
    "Usage of /opt/bin/quarmond-sca-results:\n"
    "  --debug\n    \tSet the logging level to DEBUG.\n"
    "  --json-log\n    \tSet the logs to json structure log.\n"
    "  --model\n    \tPrint the schemas and types to stdout.\n"
    "  --name string\n    \tSet adapter name. (default \"Quarmond SCA Results\")\n"
    "  --new-log\n    \tA temporary option, set the logs to json structure log.\n"
    "  --stage string\n    \tSet the stage of current adapter.\n";

// Keeps each chunk apart so tests can see what was one write.
class ChunkOutput : public Output {
 public:
  size_t Write(std::string_view chunk) override {
    // Copies the bytes, since the view may point into a buffer that is gone once the write
    // returns.
    chunks.emplace_back(chunk);
    return chunk.size();
  }
  std::vector<std::string> chunks;
};

// The adapter's six switches over the usage writer, as the program sets them up.
struct Adapter {
  explicit Adapter(bool dashes = true) : set("/opt/bin/quarmond-sca-results") {
    auto out = std::make_unique<StringOutput>();
    sink = out.get();
    if (dashes) {
      set.SetOutput(std::make_unique<AppendDashWriter>(std::move(out)));
    } else {
      set.SetOutput(std::move(out));
    }
    set.Bool(&model, "model", false, "Print the schemas and types to stdout.");
    set.Bool(&debug, "debug", false, "Set the logging level to DEBUG.");
    set.Bool(&new_log, "new-log", false, "A temporary option, set the logs to json structure log.");
    set.Bool(&json_log, "json-log", false, "Set the logs to json structure log.");
    set.String(&stage, "stage", "", "Set the stage of current adapter.");
    set.String(&name, "name", "Quarmond SCA Results", "Set adapter name.");
  }
  FlagSet set;
  StringOutput* sink = nullptr;                                      // owned by `set`
  bool model = true, debug = true, new_log = true, json_log = true;  // Bool must reset these
  std::string stage = "junk", name;
};

TEST(FlagSet, RegisteringSetsDefaults) {
  Adapter a;
  // The four fields start as true, so this fails if registering leaves even one of them untouched.
  EXPECT_FALSE(a.model || a.debug || a.new_log || a.json_log);
  EXPECT_EQ(a.stage, "");
  EXPECT_EQ(a.name, "Quarmond SCA Results");
}

// Parsing stops at the first argument that is not a switch, at a lone dash or at a double dash.
// The double dash is consumed, so "-debug -- -model" leaves only "-model", while the lone dash
// stays among the rest. A value is split off at the first equals sign: "-name=x=y" gives "x=y".
TEST(FlagSet, SwitchFormsAndStopRules) {
  struct Case {
    Args args;
    bool debug, model;
    std::string stage, name;
    Args rest;
  } cases[] = {
      {{}, false, false, "", "Quarmond SCA Results", {}},
      {{"-debug", "state.json"}, true, false, "", "Quarmond SCA Results", {"state.json"}},
      {{"--debug", "--model"}, true, true, "", "Quarmond SCA Results", {}},
      {{"-name=x=y", "--stage=build"}, false, false, "build", "x=y", {}},
      {{"-name", "-debug", "s.json"}, false, false, "", "-debug", {"s.json"}},  // text takes next
      {{"--stage", "", "-name="}, false, false, "", "", {}},
      {{"-debug", "false"}, true, false, "", "Quarmond SCA Results", {"false"}},  // flag never
                                                                                  // takes next
      {{"s.json", "-debug"}, false, false, "", "Quarmond SCA Results", {"s.json", "-debug"}},
      {{"-model", "-", "-debug"}, false, true, "", "Quarmond SCA Results", {"-", "-debug"}},
      {{"-debug", "--", "-model"}, true, false, "", "Quarmond SCA Results", {"-model"}},
      {{"--", "--"}, false, false, "", "Quarmond SCA Results", {"--"}},
      {{"-debug=true", "-debug=0"}, false, false, "", "Quarmond SCA Results", {}},  // last wins
  };
  for (const auto& c : cases) {
    Adapter a;
    ASSERT_EQ(a.set.Parse(c.args), FlagSet::Result::kOk) << testing::PrintToString(c.args);
    EXPECT_EQ(a.debug, c.debug) << testing::PrintToString(c.args);
    EXPECT_EQ(a.model, c.model);
    EXPECT_EQ(a.stage, c.stage);
    EXPECT_EQ(a.name, c.name);
    EXPECT_EQ(a.set.Args(), c.rest);
    // A successful parse writes nothing at all.
    EXPECT_EQ(a.sink->text, "");
  }
}

TEST(FlagSet, FlagValueSpellings) {
  const char* on[] = {"1", "t", "T", "true", "TRUE", "True"};
  const char* off[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* v : on) {
    Adapter a;
    a.debug = false;
    ASSERT_EQ(a.set.Parse({std::string("-debug=") + v}), FlagSet::Result::kOk) << v;
    EXPECT_TRUE(a.debug) << v;
  }
  for (const char* v : off) {
    Adapter a;
    // Turns the flag on first, as it is off by default and the check below would otherwise pass
    // without the value being read.
    a.set.Parse({"-debug"});
    ASSERT_EQ(a.set.Parse({std::string("--debug=") + v}), FlagSet::Result::kOk) << v;
    EXPECT_FALSE(a.debug) << v;
  }
}

// Messages about a known or unknown switch name it with one dash however it was typed, so
// "--verbose=1" is reported as "-verbose". Bad syntax instead echoes the argument as given.
// Rejected values are quoted and escaped, a tab becoming a backslash and t.
TEST(FlagSet, RejectionsWriteTheLineThenTheUsage) {
  struct Case {
    Args args;
    std::string line;
  } cases[] = {
      {{"-debug=yes"}, "invalid boolean value \"yes\" for -debug: parse error"},
      {{"--model=tRUE"}, "invalid boolean value \"tRUE\" for -model: parse error"},
      {{"-debug="}, "invalid boolean value \"\" for -debug: parse error"},
      {{"-debug=\t"}, "invalid boolean value \"\\t\" for -debug: parse error"},
      {{"-verbose"}, "flag provided but not defined: -verbose"},
      {{"--verbose=1"}, "flag provided but not defined: -verbose"},
      {{"---debug"}, "bad flag syntax: ---debug"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-name"}, "flag needs an argument: -name"},
      {{"-debug", "--stage"}, "flag needs an argument: -stage"},
  };
  for (const auto& c : cases) {
    Adapter a;
    EXPECT_EQ(a.set.Parse(c.args), FlagSet::Result::kError) << c.line;
    EXPECT_EQ(a.sink->text, c.line + "\n" + kUsage);
  }
}

TEST(FlagSet, HelpWritesOnlyTheUsage) {
  for (const char* arg : {"-h", "-help", "--help", "--h", "-help=x"}) {
    Adapter a;
    EXPECT_EQ(a.set.Parse({"-debug", arg, "-model"}), FlagSet::Result::kHelp) << arg;
    EXPECT_EQ(a.sink->text, kUsage);
    // Switches before the help request have already taken effect; those after it are not reached.
    EXPECT_TRUE(a.debug);
    EXPECT_FALSE(a.model);
  }
  // A program that defines h itself gets its switch, not help.
  Adapter a;
  bool h = false;
  a.set.Bool(&h, "h", false, "host mode");
  EXPECT_EQ(a.set.Parse({"-h"}), FlagSet::Result::kOk);
  EXPECT_TRUE(h);
}

TEST(FlagSet, UsageEntriesAreSingleWrites) {
  FlagSet set("prog");
  auto owned = std::make_unique<ChunkOutput>();
  ChunkOutput* out = owned.get();
  set.SetOutput(std::move(owned));
  bool b = false;
  std::string s;
  set.Bool(&b, "zeta", true, "on by default");
  set.String(&s, "alpha", "a \"q\"", "quoted default");
  set.String(&s, "beta", "", "no default");
  set.Usage();
  EXPECT_EQ(out->chunks, (std::vector<std::string>{
                             "Usage of prog:\n",
                             "  -alpha string\n    \tquoted default (default \"a \\\"q\\\"\")\n",
                             "  -beta string\n    \tno default\n",
                             "  -zeta\n    \ton by default (default true)\n",
                         }));
}

TEST(FlagSet, WithoutTheUsageWriterEntriesKeepOneDash) {
  Adapter a(/*dashes=*/false);
  a.set.Usage();
  std::string want = kUsage;
  // Derives the one-dash listing from the shared text: each "  --debug" style start loses its
  // third character's twin, giving "  -debug". Searching on from the next byte cannot match the
  // shortened start again.
  for (size_t at = want.find("  --"); at != std::string::npos; at = want.find("  --", at + 1)) {
    want.erase(at + 2, 1);
  }
  EXPECT_EQ(a.sink->text, want);
}

TEST(CommandLine, FreshParserWritesThroughTheUsageWriter) {
  ResetCommandLine("/bin/adapter");
  FlagSet& cl = CommandLine();
  EXPECT_NE(dynamic_cast<AppendDashWriter*>(cl.output()), nullptr);
  bool model = false;
  cl.Bool(&model, "model", false, "m");
  ASSERT_EQ(cl.Parse({"--model", "doc.json"}), FlagSet::Result::kOk);
  EXPECT_TRUE(model);
  EXPECT_EQ(cl.Args(), Args{"doc.json"});

  ResetCommandLine("/bin/adapter");
  auto owned = std::make_unique<StringOutput>();
  StringOutput* sink = owned.get();
  CommandLine().SetOutput(std::make_unique<AppendDashWriter>(std::move(owned)));
  EXPECT_EQ(CommandLine().Parse({"--model"}), FlagSet::Result::kError);  // the old switch is gone
  EXPECT_EQ(sink->text, "flag provided but not defined: -model\nUsage of /bin/adapter:\n");
}

}  // namespace
}  // namespace cliopt
