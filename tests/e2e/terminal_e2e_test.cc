// What a person at a terminal sees that a pipe or a CI log never does:
// coloured level names, unless NO_COLOR or TERM=dumb asks otherwise, and a
// progress line on standard error through the long phases of a run.
#include <filesystem>

#include <gtest/gtest.h>

#include "harness.h"

namespace e2e {
namespace {

class Terminal : public StandinTest {};

TEST_F(Terminal, ColourFollowsNoColorAndTerm) {
  // The Brisq sample logs one warning: a component the server cannot find.
  const std::string yellow_warning = "\x1b[33mWARNING\x1b[0m: Search for component";
  struct Case {
    std::map<std::string, std::string> env;
    bool coloured;
  } cases[] = {
      {{{"TERM", "xterm-256color"}, {"-NO_COLOR", ""}}, true},
      {{{"TERM", "xterm-256color"}, {"NO_COLOR", ""}}, true},  // empty counts as unset
      {{{"TERM", "xterm-256color"}, {"NO_COLOR", "1"}}, false},
      {{{"TERM", "dumb"}, {"-NO_COLOR", ""}}, false},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> env = AdapterEnv(standin_->ca_file());
    env.insert(c.env.begin(), c.env.end());
    std::string dir = Copy("brisq");
    RunResult r =
        RunInTerminal({AdapterBinary(), "state.json"}, env, true, std::chrono::seconds(60), dir);
    std::string shown = "NO_COLOR/TERM " + ::testing::PrintToString(c.env) + "\n" + r.terminal;
    ASSERT_EQ(r.status, 0) << shown;
    EXPECT_NE(r.terminal.find("WARNING"), std::string::npos) << shown;
    EXPECT_EQ(r.terminal.find(yellow_warning) != std::string::npos, c.coloured) << shown;
    if (!c.coloured) {
      for (const char* sgr : {"\x1b[31m", "\x1b[33m", "\x1b[0m"})
        EXPECT_EQ(r.terminal.find(sgr), std::string::npos) << shown;
    }
  }
  // Through a pipe there is never colour.
  RunResult piped = RunIn(Copy("brisq"));
  ASSERT_EQ(piped.status, 0) << Describe(piped);
  EXPECT_NE(piped.out.find("WARNING: Search for component"), std::string::npos) << piped.out;
  EXPECT_EQ(piped.out.find('\x1b'), std::string::npos) << piped.out;
}

// A generated data set large enough for several listing pages, hundreds of
// guidance requests and dozens of licence lookups, served by its own
// stand-in; its state documents log bare messages, so two runs print the
// same bytes.
class Progress : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string gen = tmp_.path() + "/gen";
    RunResult made = e2e::Run({StandinBinary(), "--generate", gen, "--entries", "3000",
                               "--components", "300", "--seed", "15"});
    ASSERT_EQ(made.status, 0) << Describe(made);
    standin_ = std::make_unique<Standin>(tmp_.path(), StandinOptions{gen + "/data", true, ""});
    ASSERT_EQ(standin_->problem(), "");
    gen_ = gen;
    // The scan report names the server too; it is only read, so one copy
    // serves every run.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(gen + "/brisq/marrick"))
      if (entry.path().extension() == ".json")
        WriteFile(entry.path().string(),
                  ReplaceAll(ReadFile(entry.path().string()), "{{BASE}}", standin_->base_url()));
  }

  // A fresh copy of the generated state document of `way`, ready to run.
  std::string FreshState(const std::string& way) {
    std::string path = tmp_.MakeDir(way + "-" + std::to_string(++copies_)) + "/state.json";
    WriteFile(path, ReplaceAll(ReadFile(gen_ + "/" + way + "/state.json"), "{{BASE}}",
                               standin_->base_url()));
    return path;
  }

  testsupport::TempDir tmp_;
  std::unique_ptr<Standin> standin_;
  std::string gen_;
  int copies_ = 0;
};

TEST_F(Progress, ShowsOnATerminalOnlyAndChangesNothingElse) {
  struct Case {
    std::string way;
    std::vector<std::string> phases;
  } cases[] = {
      {"sagewise", {"Vulnerable BOM entries read: 1000 / 3000", "Upgrade guidance fetched: 1 / "}},
      {"brisq", {"Licence lookups: 1 / "}},
  };
  const std::string erase = "\r\x1b[K";
  for (const auto& c : cases) {
    std::map<std::string, std::string> env = AdapterEnv(standin_->ca_file());
    env["TERM"] = "xterm-256color";

    // Through pipes: nothing on standard error, no trace of a progress line.
    std::string piped_state = FreshState(c.way);
    RunResult piped = e2e::Run({AdapterBinary(), piped_state}, env);
    ASSERT_EQ(piped.status, 0) << Describe(piped);
    EXPECT_EQ(piped.err, "") << c.way;
    EXPECT_EQ(piped.out.find('\r'), std::string::npos) << piped.out;
    for (const std::string& phase : c.phases)
      EXPECT_EQ(piped.out.find(phase.substr(0, phase.find(':'))), std::string::npos) << piped.out;

    // Standard error on a terminal: the phases show there, and the line is
    // erased at the end; standard output and the document are the piped
    // run's, byte for byte.
    std::string shown_state = FreshState(c.way);
    RunResult shown = RunInTerminal({AdapterBinary(), shown_state}, env, false);
    ASSERT_EQ(shown.status, 0) << c.way << "\n" << shown.terminal << shown.out;
    for (const std::string& phase : c.phases)
      EXPECT_NE(shown.terminal.find("\r" + phase), std::string::npos) << phase << "\n"
                                                                      << shown.terminal;
    ASSERT_GE(shown.terminal.size(), erase.size()) << c.way;
    EXPECT_EQ(shown.terminal.substr(shown.terminal.size() - erase.size()), erase)
        << "the progress line is left standing:\n"
        << shown.terminal;
    EXPECT_EQ(shown.out, piped.out) << c.way;
    EXPECT_EQ(ReadFile(shown_state), ReadFile(piped_state)) << c.way;

    // A dumb terminal gets nothing.
    env["TERM"] = "dumb";
    RunResult dumb = RunInTerminal({AdapterBinary(), FreshState(c.way)}, env, false);
    ASSERT_EQ(dumb.status, 0) << c.way << "\n" << dumb.terminal << dumb.out;
    EXPECT_EQ(dumb.terminal, "") << c.way;
    EXPECT_EQ(dumb.out, piped.out) << c.way;
  }
}

}  // namespace
}  // namespace e2e
