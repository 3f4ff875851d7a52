/*
 * Runs the adapter's pass, from command line to exit status, against a document in a temporary
 * directory, with saving, quitting, model building and output replaced by test functions. Most
 * tests go through the fixture's Cycle, which resets the switch parser, sets the arguments,
 * captures standard output, calls New and Run, and gives back an Outcome. The tests compare that
 * record, and often the document left on disk, with what they expect. The parser, the arguments,
 * the logger and the preset slot belong to the whole process, so a pass must set up the ones it
 * depends on before New.
 */
#include "sdk/adapter.h"

#include <algorithm>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "cliopt/output.h"
#include "sdk/file_io.h"
#include "testing/temp_dir.h"
#include "testing/test_state.h"
#include "util/file.h"

namespace sdktest {
namespace {

using Envelope = sdk::stateFile<testState>;
using Queues = sdk::SDKState<testState>;

// The fixed start of the message that load logs; the tests append the quoted path and ": ", and
// where the reason differs between cases they compare no further.
const char kLoadMessage[] =
    "An input json file was expected as the last argument of the adapter command, but failed to "
    "read file ";

// What one pass of the cycle did.
struct Outcome {
  // A list rather than one status, so that comparing it with a one-element vector also proves that
  // quitFn was called exactly once.
  std::vector<int> quits;  // every status given to quitFn
  bool called = false;     // the callback ran
  int saves = 0;
  std::string printed;  // what reached `out`
  std::string logs;     // standard output, where the log writers write
  std::string usage;    // the switch parser's output
  std::shared_ptr<sdk::Adapter<testState>> adapter;
};

class AdapterCycle : public ::testing::Test {
 protected:
  // "PROG" and "DOC" in `args` stand for the program and document paths.
  Outcome Cycle(std::vector<std::string> args, sdk::Callback<testState> callback = nullptr) {
    // An argument is replaced when it equals the word as a whole; a word inside a longer argument
    // stays as it is.
    for (std::string& a : args) {
      if (a == "PROG") a = prog;
      if (a == "DOC") a = doc;
    }
    Outcome o;
    // initOptions registers its switches on the process's one parser in each pass, so a pass has
    // to begin with a reset one.
    cliopt::ResetCommandLine(args.empty() ? "" : args[0]);
    auto owned_usage = std::make_unique<cliopt::StringOutput>();
    // The parser's output takes over the object, so this plain pointer is kept to read the text
    // afterwards; it is read before another pass resets the parser.
    cliopt::StringOutput* usage = owned_usage.get();
    cliopt::CommandLine().SetOutput(
        std::make_unique<cliopt::AppendDashWriter>(std::move(owned_usage)));
    util::SetProcessArgs(args);
    std::ostringstream printed;
    sdk::Operations<testState> ops;
    // The count goes up before the save is tried, so a save that fails is counted too.
    ops.saveFn = [&](const Envelope& e) {
      ++o.saves;
      return save(e);
    };
    // Returns instead of ending the process, so New still gives back the adapter and Cycle goes on
    // to call Run on a pass that may already be over.
    ops.quitFn = [&](int status) { o.quits.push_back(status); };
    ops.loadFn = &sdk::Load;
    ops.parseFn = parse;
    ops.out = &printed;

    // Capturing starts before New, because a failed load or model is logged there, and ends after
    // Run, which logs a failed save.
    testing::internal::CaptureStdout();
    std::shared_ptr<sdk::AdapterSDK<testState>> a =
        sdk::New<testState>("Test Adapter", "ConfiguredExecutable", ops);
    // Called even when New has ended the pass: Run then returns at once, and `called` stays false.
    // Without a callback from the test the status is 0.
    a->Run([&](Queues& q, testState& s) {
      o.called = true;
      return callback ? callback(q, s) : 0;
    });
    o.logs = testing::internal::GetCapturedStdout();
    o.usage = usage->text;
    o.printed = printed.str();
    // Null when New gave a preset that is not an Adapter. The adapter's functions still refer to
    // locals of this call, so after Cycle returns it is good for reading its switches, not for
    // running again.
    o.adapter = std::dynamic_pointer_cast<sdk::Adapter<testState>>(a);
    return o;
  }

  std::string Slurp() {
    std::string text;
    EXPECT_FALSE(util::ReadFile(doc, &text));
    return text;
  }

  // Declared before prog and doc, whose initialisers write files into it; members are initialised
  // in the order of their declaration.
  testsupport::TempDir dir;
  std::string prog = dir.WriteFile("bin/prog", "#!/bin/sh\nexit 0\n");
  std::string doc = dir.WriteFile("state.json", R"({"data": {"note": "start"}})");
  std::function<util::Error(const Envelope&)> save = [](const Envelope& e) { return sdk::Save(e); };
  // Adds one entry to the model, so the printed text shows that what parseFn changed is what gets
  // encoded. A test may assign another function here or to save before it calls Cycle.
  std::function<util::Error(sdk::AdapterModel*, const testState&)> parse = [](sdk::AdapterModel* m,
                                                                              const testState&) {
    json::Present(m->Config.In).push_back("config.url");
    return util::Error();
  };
};

// A failed save turns status 0 into 1 but leaves any other status alone: callback 0 with a failing
// save gives 1, callback 7 with a failing save gives 7. The save is tried whatever the callback
// returned.
TEST_F(AdapterCycle, ExitStatusFollowsCallbackAndSave) {
  struct Case {
    int callback;
    bool saveFails;
    int want;
  } cases[] = {{0, false, 0}, {7, false, 7}, {0, true, 1}, {1, true, 1}, {7, true, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "callback " << c.callback << " saveFails " << c.saveFails);
    // The pass before may have rewritten the document, so each case starts from the same text.
    dir.WriteFile("state.json", R"({"data": {"note": "start"}})");
    save = [&](const Envelope& e) {
      return c.saveFails ? util::Error::New("disk full") : sdk::Save(e);
    };
    Outcome o = Cycle({"PROG", "DOC"}, [&](Queues&, testState&) { return c.callback; });
    EXPECT_EQ(o.quits, std::vector<int>{c.want});
    EXPECT_TRUE(o.called);
    EXPECT_EQ(o.saves, 1);
    if (c.saveFails) {
      EXPECT_EQ(o.logs, "disk full\n");
    } else {
      EXPECT_EQ(o.logs, "");
      EXPECT_EQ(Slurp(),
                "{\n  \"data\": {\n    \"config\": {},\n    \"note\": \"start\",\n    \"items\": "
                "null\n  }\n}\n");
    }
  }
}

// The parser and the loader read the arguments independently: parsing stops at the first one that
// is not a switch, while the document is the last argument whatever it looks like. With "DOC
// --debug --new-log" debug therefore stays off and the load tries to open "--new-log", giving
// status 1. With "--debug false DOC" the switch is on, parsing stops at "false", and DOC is still
// read.
TEST_F(AdapterCycle, CommandLineCases) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    bool called;
    bool debug;
    std::string logs;   // expected standard output, "" for none
    const char* usage;  // expected start of the parser's output, "" for none
  } cases[] = {
      {"no argument: the program is the document",
       {"PROG"},
       1,
       false,
       false,
       kLoadMessage + util::Quote(prog) + ": ",
       ""},
      {"only switches: the last is the document",
       {"PROG", "--debug"},
       1,
       false,
       true,
       kLoadMessage + std::string("\"--debug\": open --debug: no such file or directory\n"),
       ""},
      {"model alone needs no document", {"PROG", "--model"}, 0, false, false, "", ""},
      {"path before switches stops parsing",
       {"PROG", "DOC", "--debug", "--new-log"},
       1,
       false,
       false,
       kLoadMessage + std::string("\"--new-log\": open --new-log: no such file or directory\n"),
       ""},
      {"debug=false keeps debug off", {"PROG", "--debug=false", "DOC"}, 0, true, false, "", ""},
      {"debug then false: on, and parsing stops",
       {"PROG", "--debug", "false", "DOC"},
       0,
       true,
       true,
       "",
       ""},
      {"one dash", {"PROG", "-debug", "DOC"}, 0, true, true, "", ""},
      {"stage is accepted", {"PROG", "--stage", "build", "DOC"}, 0, true, false, "", ""},
      {"undefined switch",
       {"PROG", "--bogus", "DOC"},
       2,
       false,
       false,
       "",
       "flag provided but not defined: -bogus\nUsage of "},
      {"bad flag value",
       {"PROG", "--debug=maybe", "DOC"},
       2,
       false,
       false,
       "",
       "invalid boolean value \"maybe\" for -debug: "},
      {"text switch without value",
       {"PROG", "--name"},
       2,
       false,
       false,
       "",
       "flag needs an argument: -name\n"},
      {"help", {"PROG", "-h", "DOC"}, 0, false, false, "", "Usage of "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Cycle(c.args);
    EXPECT_EQ(o.quits, std::vector<int>{c.status});
    EXPECT_EQ(o.called, c.called);
    EXPECT_EQ(o.saves, c.called ? 1 : 0);
    // New gives the adapter back even when the pass ended inside it; the assertion stops the test
    // before a null one is used below.
    ASSERT_TRUE(o.adapter);
    EXPECT_EQ(o.adapter->switches().debug, c.debug);
    EXPECT_EQ(o.logs.rfind(c.logs, 0), 0u) << o.logs;
    // An empty expected text is a prefix of anything, so this comparison is what makes "" mean
    // that nothing was logged. The two usage checks work the same way.
    EXPECT_EQ(o.logs.empty(), c.logs.empty()) << o.logs;
    EXPECT_EQ(o.usage.rfind(c.usage, 0), 0u) << o.usage;
    EXPECT_EQ(o.usage.empty(), std::string(c.usage).empty()) << o.usage;
  }
}

// The list is in name order, not the order of registration, and the one default shown is the
// display name given to New. No document is needed, since help ends the pass before anything is
// loaded.
TEST_F(AdapterCycle, HelpListsTheSixSwitches) {
  Outcome o = Cycle({"PROG", "--help"});
  EXPECT_EQ(o.quits, std::vector<int>{0});
  EXPECT_EQ(o.usage,
            "Usage of " + prog +
                ":\n"
                "  --debug\n    \tSet the logging level to DEBUG.\n"
                "  --json-log\n    \tSet the logs to json structure log.\n"
                "  --model\n    \tPrint the schemas and types to stdout.\n"
                "  --name string\n    \tSet adapter name. (default \"Test Adapter\")\n"
                "  --new-log\n    \tA temporary option, set the logs to json structure log.\n"
                "  --stage string\n    \tSet the stage of current adapter.\n");
}

// The options are merged after the command line is parsed, and a false one is skipped. In the last
// case "debug" has the wrong type, so the whole read fails and the valid "newlog": true is not
// applied either; the pass still ends with 0 because the state record loads on its own.
TEST_F(AdapterCycle, OmbrinOptionsTurnSwitchesOnNeverOff) {
  struct Case {
    const char* log;
    std::vector<std::string> args;
    bool debug, newLog, jsonLog;
  } cases[] = {
      {R"({"debug": true})", {"PROG", "DOC"}, true, false, false},
      {R"({"debug": false})", {"PROG", "--debug", "DOC"}, true, false, false},
      {R"({"newlog": true, "jsonlog": true})", {"PROG", "DOC"}, false, true, true},
      {R"({"newlog": false, "jsonlog": false})",
       {"PROG", "--new-log", "--json-log", "DOC"},
       false,
       true,
       true},
      // Unreadable options change nothing; the envelope still loads.
      {R"({"debug": "yes", "newlog": true})", {"PROG", "DOC"}, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    dir.WriteFile("state.json", std::string(R"({"data": {"ombrin": {"log": )") + c.log + "}}}");
    Outcome o = Cycle(c.args);
    EXPECT_EQ(o.quits, std::vector<int>{0});
    EXPECT_TRUE(o.called);
    ASSERT_TRUE(o.adapter);
    EXPECT_EQ(o.adapter->switches().debug, c.debug);
    EXPECT_EQ(o.adapter->switches().newLog, c.newLog);
    EXPECT_EQ(o.adapter->switches().jsonLog, c.jsonLog);
    // The options are not part of the adapter's record, so they are dropped.
    EXPECT_EQ(Slurp(), "{\n  \"data\": {\n    \"config\": {},\n    \"items\": null\n  }\n}\n");
  }
}

// Without new-log the plain writer is used, which has no level filter, so both lines appear and
// json-log and debug make no difference. With new-log the threshold is "info" unless debug is on,
// which hides dbg-line.
TEST_F(AdapterCycle, SwitchesChooseTheLogWriter) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // standard output, or its start for timestamped lines
    bool exact;
  } cases[] = {
      {{"PROG", "DOC"}, "dbg-line\ninfo-line\n", true},
      {{"PROG", "--json-log", "DOC"}, "dbg-line\ninfo-line\n", true},
      {{"PROG", "--json-log", "--debug", "DOC"}, "dbg-line\ninfo-line\n", true},
      {{"PROG", "--new-log", "DOC"}, "[Test Adapter] INFO: info-line\n", false},
      {{"PROG", "--new-log", "--debug", "DOC"}, "[Test Adapter] DEBUG: dbg-line\n", false},
      {{"PROG", "--new-log", "--name=Custom", "DOC"}, "[Custom] INFO: info-line\n", false},
      {{"PROG", "--new-log", "--json-log", "DOC"},
       R"({"level":"info","logger":"Test Adapter","msg":"info-line","time":")",
       false},
      {{"PROG", "--new-log", "--json-log", "--debug", "--name", "J", "DOC"},
       R"({"level":"debug","logger":"J","msg":"dbg-line","time":")",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Outcome o = Cycle(c.args, [](Queues&, testState&) {
      logging::Debug("dbg-line");
      logging::Info("info-line");
      return 0;
    });
    EXPECT_EQ(o.quits, std::vector<int>{0});
    if (c.exact) {
      EXPECT_EQ(o.logs, c.want);
      continue;
    }
    // One line per entry shown, the first after its timestamp.
    size_t lines = std::count(o.logs.begin(), o.logs.end(), '\n');
    // The line count follows from what was shown, but `want` describes the first line, so a debug
    // line that should have been hidden would come first and fail the comparison below.
    bool debugShown = o.logs.find("dbg-line") != std::string::npos;
    EXPECT_EQ(lines, debugShown ? 2u : 1u) << o.logs;
    if (c.want[0] == '{') {
      EXPECT_EQ(o.logs.rfind(c.want, 0), 0u) << o.logs;
    } else {
      // The console line starts with a time that changes from run to run; the first " [" marks its
      // end, and the comparison begins at the bracket.
      size_t bracket = o.logs.find(" [");
      ASSERT_NE(bracket, std::string::npos) << o.logs;
      EXPECT_EQ(o.logs.substr(bracket + 1, c.want.size()), c.want);
    }
  }
}

// The missing document does no harm: the early read for log options ignores its failure, and the
// model is printed before load is reached. The name and stage switches leave the model as it is,
// so it keeps the display name and the placeholder stage.
TEST_F(AdapterCycle, ModelIsPrintedWithoutTheDocument) {
  Outcome o = Cycle({"PROG", "--model", "--name=Other", "--stage=s", "/no/such/state.json"});
  EXPECT_EQ(o.quits, std::vector<int>{0});
  EXPECT_FALSE(o.called);
  EXPECT_EQ(o.saves, 0);
  EXPECT_EQ(o.logs, "");
  EXPECT_EQ(o.printed,
            "{\n"
            "  \"name\": \"Test Adapter\",\n"
            "  \"type\": \"ConfiguredExecutable\",\n"
            "  \"stage\": \"STAGE_PLACE_HOLDER\",\n"
            "  \"config\": {\n"
            "    \"command\": [\n"
            "      \"prog\"\n"
            "    ],\n"
            "    \"in\": [\n"
            "      \"config.url\"\n"
            "    ],\n"
            "    \"out\": null\n"
            "  },\n"
            "  \"types\": {},\n"
            "  \"model\": {}\n"
            "}\n");

  // When the builder fails, handleModel returns before encoding, so the error is logged and
  // nothing reaches `out`.
  parse = [](sdk::AdapterModel*, const testState&) {
    return util::Error::New("no description for Note");
  };
  o = Cycle({"PROG", "--model", "DOC"});
  EXPECT_EQ(o.quits, std::vector<int>{1});
  EXPECT_EQ(o.logs, "no description for Note\n");
  EXPECT_EQ(o.printed, "");
}

// The contents range from an empty file and a cut-off object to trailing text and fields of the
// wrong type. The pass ends inside New, so neither the callback nor the save runs and the file
// keeps its exact bytes.
TEST_F(AdapterCycle, InvalidDocumentEndsWithStatusOneAndIsNotWritten) {
  const char* contents[] = {
      "", "[]", "{} x", R"({"data": {"config": "text"}})", R"({"data": {"items": {}}})", "{"};
  for (const char* content : contents) {
    SCOPED_TRACE(content);
    dir.WriteFile("state.json", content);
    Outcome o = Cycle({"PROG", "DOC"});
    EXPECT_EQ(o.quits, std::vector<int>{1});
    EXPECT_FALSE(o.called);
    EXPECT_EQ(o.saves, 0);
    EXPECT_EQ(o.logs.rfind(kLoadMessage + util::Quote(doc) + ": ", 0), 0u) << o.logs;
    // loadFn is called twice in such a pass, but loadOmbrinOptions drops its failure silently, so
    // the message appears once.
    EXPECT_EQ(std::count(o.logs.begin(), o.logs.end(), '\n'), 1);
    EXPECT_EQ(Slurp(), content);
  }
}

// The record is null after decoding, and load puts an empty one in its place before the callback
// gets a reference to it. The rest of the envelope, here "stages", is written back unchanged.
TEST_F(AdapterCycle, NullDataGivesTheCallbackAFreshRecord) {
  dir.WriteFile("state.json", R"({"data": null, "stages": ["s"]})");
  Outcome o = Cycle({"PROG", "DOC"}, [](Queues&, testState& s) {
    s.Note = "set";
    return 0;
  });
  EXPECT_EQ(o.quits, std::vector<int>{0});
  EXPECT_EQ(
      Slurp(),
      "{\n  \"data\": {\n    \"config\": {},\n    \"note\": \"set\",\n    \"items\": null\n  },\n"
      "  \"stages\": [\n    \"s\"\n  ]\n}\n");
}

TEST_F(AdapterCycle, CallbackChangesToRecordAndQueuesAreSaved) {
  dir.WriteFile(
      "state.json",
      R"({"data": {"items": [{"name": "a"}]}, "adapters": ["next", {"k": [1, 2]}], "stages": ["Build", "Test"]})");
  Outcome o = Cycle({"PROG", "DOC"}, [](Queues& q, testState& s) {
    // Items is dereferenced directly, which relies on the document above having an "items" list.
    s.Items->push_back(testItem{"b", 3});
    // Adapter entries are JSON texts, so a name carries its own quotes, while stages are plain
    // strings. Both are matched without regard to case: "NEXT" removes "next", and "build" removes
    // "Build". Once both stages are gone, the key is left out of the saved document.
    q.DeQueAdapters({{"\"NEXT\""}});
    q.QueueUpAdapters({{"\"later\""}});
    q.DeQueStages({"build", "test"});
    return 0;
  });
  EXPECT_EQ(o.quits, std::vector<int>{0});
  EXPECT_EQ(Slurp(),
            "{\n"
            "  \"data\": {\n"
            "    \"config\": {},\n"
            "    \"items\": [\n"
            "      {\n        \"name\": \"a\"\n      },\n"
            "      {\n        \"name\": \"b\",\n        \"count\": 3\n      }\n"
            "    ]\n"
            "  },\n"
            "  \"adapters\": [\n"
            "    {\"k\":[1,2]},\n"
            "    \"later\"\n"
            "  ]\n"
            "}\n");
}

// The steps give the status where the pass ends; only New and Run hand it to
// quitFn, so a pass driven through Start and Finish never calls it.
TEST_F(AdapterCycle, StartAndFinishGiveTheStatusWithoutQuitFn) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // No value means that the pass goes on to the callback.
    std::optional<int> start;
  } cases[] = {
      {"help", {prog, "-h", doc}, 0},
      {"rejected line", {prog, "--bogus", doc}, 2},
      {"model", {prog, "--model", doc}, 0},
      {"unreadable document", {prog, "/no/such/state.json"}, 1},
      {"document read", {prog, doc}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cliopt::ResetCommandLine(prog);
    cliopt::CommandLine().SetOutput(std::make_unique<cliopt::StringOutput>());
    util::SetProcessArgs(c.args);
    std::ostringstream printed;
    sdk::Operations<testState> ops;
    ops.saveFn = [](const Envelope& e) { return sdk::Save(e); };
    // Any call fails the test, which is how the separation of the steps from quitFn is checked.
    ops.quitFn = [](int status) { ADD_FAILURE() << "quitFn(" << status << ")"; };
    ops.loadFn = &sdk::Load;
    ops.parseFn = parse;
    ops.out = &printed;
    sdk::Adapter<testState> a("Test Adapter", "ConfiguredExecutable", ops);

    testing::internal::CaptureStdout();
    std::optional<int> started = a.Start();
    int finished = -1;
    if (!started) {
      finished = a.Finish([](Queues&, testState& s) {
        s.Note = "done";
        return 7;
      });
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(started, c.start);
    EXPECT_FALSE(a.ended());
    // Help goes to the parser's output and load errors to the log, so the model case alone prints
    // to `out`.
    EXPECT_EQ(printed.str().empty(), std::string(c.name) != "model");
    if (!started) {
      EXPECT_EQ(finished, 7);
      EXPECT_NE(Slurp().find("\"note\": \"done\""), std::string::npos);
    }
  }
}

TEST_F(AdapterCycle, PresetIsGivenWithoutAnyStep) {
  struct Fake : sdk::AdapterSDK<testState> {
    void Run(const sdk::Callback<testState>& /*callback*/) override {}
  };
  auto fake = std::make_shared<Fake>();
  // The slot lasts as long as the process, so it is emptied right after the pass, before any
  // check; otherwise later tests would be given the fake as well.
  sdk::presetSDK<testState>() = fake;
  // Either switch would leave a trace in a real pass, a usage text or a printed model; New returns
  // the preset before the command line is parsed.
  Outcome o = Cycle({"PROG", "--bogus", "--model"});
  sdk::presetSDK<testState>().reset();
  EXPECT_TRUE(o.quits.empty());
  EXPECT_FALSE(o.called);
  EXPECT_EQ(o.usage, "");
  EXPECT_EQ(o.printed, "");
  EXPECT_FALSE(o.adapter);
}

}  // namespace
}  // namespace sdktest
