// A small adapter state record for the runtime's tests.
#ifndef QSR_TESTING_TEST_STATE_H_
#define QSR_TESTING_TEST_STATE_H_

#include <cstdint>
#include <string>

#include "json/record.h"
#include "json/types.h"

namespace sdktest {

struct testConfig {
  bool Enabled = false;
  std::string Url;
};
// JSON_RECORD names the struct's members, so it has to follow the definition, and a renamed member
// must change here too.
JSON_RECORD(testConfig, JSON_FIELD(Enabled, "enabled,omitempty", "in"),
            JSON_FIELD(Url, "url,omitempty", "in"));

struct testItem {
  std::string Name;
  int64_t Count = 0;
};
JSON_RECORD(testItem, JSON_FIELD(Name, "name"), JSON_FIELD(Count, "count,omitempty"));

// Holds the two types above by value, so they are defined first.
struct testState {
  testConfig Config;
  std::string Note;
  json::List<testItem> Items;
};
// Items has no omitempty, unlike Note and the Count inside each item.
JSON_RECORD(testState, JSON_FIELD(Config, "config"), JSON_FIELD(Note, "note,omitempty", "out"),
            JSON_FIELD(Items, "items", "out"));

}  // namespace sdktest

#endif  // QSR_TESTING_TEST_STATE_H_
