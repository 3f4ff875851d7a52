// What a person at a terminal sees that a pipe or a CI log never does:
// coloured level names, unless NO_COLOR or TERM=dumb asks otherwise.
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
    RunResult r = RunInTerminal({AdapterBinary(), "state.json"}, env, true,
                                std::chrono::seconds(60), dir);
    std::string shown = "NO_COLOR/TERM " + ::testing::PrintToString(c.env) + "\n" + r.terminal;
    ASSERT_EQ(r.status, 0) << shown;
    EXPECT_NE(r.terminal.find("WARNING"), std::string::npos) << shown;
    EXPECT_EQ(r.terminal.find(yellow_warning) != std::string::npos, c.coloured) << shown;
    if (!c.coloured) {
      EXPECT_EQ(r.terminal.find('\x1b'), std::string::npos) << shown;
    }
  }
  // Through a pipe there is never colour.
  RunResult piped = RunIn(Copy("brisq"));
  ASSERT_EQ(piped.status, 0) << Describe(piped);
  EXPECT_NE(piped.out.find("WARNING: Search for component"), std::string::npos) << piped.out;
  EXPECT_EQ(piped.out.find('\x1b'), std::string::npos) << piped.out;
}

}  // namespace
}  // namespace e2e
