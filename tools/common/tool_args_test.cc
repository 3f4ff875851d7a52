#include "tools/common/tool_args.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tools {
namespace {

// ReadArgs over a program with one flag and two valued switches.
struct ReadCase {
  std::vector<std::string> argv;  // without the program's name
  bool ok;
  std::string problem;  // when not ok
  bool help;
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
};

TEST(ReadArgs, TakesValuesFlagsAndHelpAndNamesTheFirstBadArgument) {
  const ReadCase cases[] = {
      {{}, true, "", false, {}, {}},
      {{"--port", "7", "--tls", "--data", "d"},
       true,
       "",
       false,
       {{"--port", "7"}, {"--data", "d"}},
       {"--tls"}},
      // The last value of a switch given twice counts; a value may look like a switch.
      {{"--port", "7", "--port", "--tls"}, true, "", false, {{"--port", "--tls"}}, {}},
      // Help ends the reading: what follows it is not looked at.
      {{"--tls", "-h", "--bogus"}, true, "", true, {}, {"--tls"}},
      {{"--port", "1", "--help"}, true, "", true, {{"--port", "1"}}, {}},
      {{"--bogus", "--help"}, false, "unknown argument --bogus", false, {}, {}},
      {{"--port"}, false, "--port needs a value", false, {}, {}},
      {{"--tls=1"}, false, "unknown argument --tls=1", false, {}, {}},
  };
  for (const ReadCase& c : cases) {
    std::vector<std::string> words = c.argv;
    words.insert(words.begin(), "prog");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    Args args;
    std::string problem;
    std::string trace;
    for (const std::string& w : c.argv) trace += w + " ";
    SCOPED_TRACE(trace);
    ASSERT_EQ(ReadArgs(static_cast<int>(argv.size()), argv.data(), {"--port", "--data"}, {"--tls"},
                       &args, &problem),
              c.ok);
    if (!c.ok) {
      EXPECT_EQ(problem, c.problem);
      continue;
    }
    EXPECT_EQ(args.help, c.help);
    EXPECT_EQ(args.values, c.values);
    EXPECT_EQ(args.flags, c.flags);
  }
}

TEST(IntArg, GivesTheFallbackWhenMissingAndRefusesWhatIsNoNumberInRange) {
  Args args;
  args.values = {{"--in", "65535"}, {"--low", "-1"}, {"--word", "12a"}, {"--empty", ""}};
  int64_t n = 0;
  // A fallback is given as it is, even outside the range.
  EXPECT_TRUE(IntArg(args, "--missing", 0, 1, 10, &n));
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(IntArg(args, "--in", 0, 0, 65535, &n));
  EXPECT_EQ(n, 65535);
  EXPECT_FALSE(IntArg(args, "--in", 0, 0, 65534, &n));
  EXPECT_FALSE(IntArg(args, "--low", 0, 0, 10, &n));
  EXPECT_FALSE(IntArg(args, "--word", 0, 0, 1000, &n));
  EXPECT_FALSE(IntArg(args, "--empty", 0, 0, 10, &n));
}

}  // namespace
}  // namespace tools
