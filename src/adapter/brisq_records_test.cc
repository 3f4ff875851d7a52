/*
 * Decodes small JSON results and checks how their dependency paths classify the component.
 */
#include "adapter/brisq_records.h"

#include <string>

#include <gtest/gtest.h>

#include "json/decode.h"

namespace adapter {
namespace {

// The last case has paths of one and four entries, neither two, so it counts as transitive.
TEST(IsTransitiveDependence, DirectWhenAnyPathHasTwoEntries) {
  struct Case {
    const char* trees;
    bool transitive;
  } cases[] = {
      {R"([["P","C"]])", false},
      {R"([["P","A","C"]])", true},
      {R"([["P","A","C"],["P","C"]])", false},
      {R"([])", true},
      {R"(null)", true},
      {R"([["C"],["P","A","B","C"]])", true},
  };
  for (const Case& c : cases) {
    BrisqScanServerResult item;
    // Decode returns an error that tests true on failure, hence ASSERT_FALSE.
    ASSERT_FALSE(json::Decode(std::string(R"({"dependencyTrees":)") + c.trees + "}", &item))
        << c.trees;
    EXPECT_EQ(item.IsTransitiveDependence(), c.transitive) << c.trees;
  }
}

}  // namespace
}  // namespace adapter
