#include "apiclient/in_flight_limit.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace apiclient {
namespace {

// A script of what the server did ('+' an answer, '-' an overload) and the
// limit after each step.
TEST(InFlightLimitTest, HalvesOnOverloadDownToOneAndClimbsByOneUpToTheMost) {
  struct Case {
    int most;
    std::string events;
    std::vector<int> want;
  };
  const Case cases[] = {
      {16, "-----", {8, 4, 2, 1, 1}}, {16, "+", {16}},            // never above the most
      {16, "--+++", {8, 4, 5, 6, 7}}, {5, "-+-+", {2, 3, 1, 2}},  // halving rounds down
      {1, "+-+", {1, 1, 1}},          {0, "+-", {1, 1}},          // a most below one is one
  };
  for (const Case& c : cases) {
    InFlightLimit limit(c.most);
    std::vector<int> got;
    for (char e : c.events) {
      if (e == '+') {
        limit.OnAnswer();
      } else {
        limit.OnOverload();
      }
      got.push_back(limit.current());
    }
    EXPECT_EQ(got, c.want) << c.most << " " << c.events;
  }
}

}  // namespace
}  // namespace apiclient
