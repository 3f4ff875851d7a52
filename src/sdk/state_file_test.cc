/*
 * Checks the state envelope from the outside, through JSON text. A case decodes a document, in the
 * queue tests edits it through the SDKState interface, and then compares the re-encoded text, so
 * field matching, omission rules and queue edits are seen together in one string. The last test
 * decodes the same text both as log options and as an envelope, and shows that an error in one
 * reading need not touch the other.
 */
#include "sdk/state_file.h"

#include <functional>

#include <gtest/gtest.h>

#include "json/decode.h"
#include "json/encode.h"
#include "testing/test_state.h"

namespace sdktest {
namespace {

using Envelope = sdk::stateFile<testState>;

// A failed encoding is reported with EXPECT because gtest's fatal ASSERT macros can only be used
// in functions returning void; the caller then compares whatever text was produced.
std::string Indented(const Envelope& e) {
  std::string out;
  util::Error err = json::EncodeIndented(e, &out);
  EXPECT_FALSE(err) << err.message();
  return out;
}

std::string Compact(const Envelope& e) {
  std::string out;
  util::Error err = json::EncodeCompact(e, &out);
  EXPECT_FALSE(err) << err.message();
  return out;
}

// Input keys match without regard to case ("Data", "CONFIG") and are written in their declared
// spelling; keys no record declares are dropped at each level. Schema entries lose their empty
// members while type fields keep all three, so "f" gains an empty description and a false
// isSensitive. Raw adapter entries are written compactly even in indented output: {"x": 1} comes
// out as {"x":1}.
TEST(StateFile, RoundTripNormalisesTheDocument) {
  const char* in = R"({
    "Data": {
      "CONFIG": {"url": "a<b>&c", "other": 1},
      "otherAdapter": {"x": true},
      "items": [{"name": "n", "count": 2}]
    },
    "schema": {"s": {"description": "", "type": "string", "isSensitive": false, "extra": 1}},
    "types": {"T": {"f": {"type": "int", "extra": "dropped"}}},
    "adapters": ["a", {"x": 1}],
    "stages": ["Build"],
    "unknown": [1, 2]
  })";
  Envelope e;
  util::Error err = json::Decode(in, &e);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Indented(e),
            "{\n"
            "  \"data\": {\n"
            "    \"config\": {\n"
            "      \"url\": \"a\\u003cb\\u003e\\u0026c\"\n"
            "    },\n"
            "    \"items\": [\n"
            "      {\n"
            "        \"name\": \"n\",\n"
            "        \"count\": 2\n"
            "      }\n"
            "    ]\n"
            "  },\n"
            "  \"schema\": {\n"
            "    \"s\": {\n"
            "      \"type\": \"string\"\n"
            "    }\n"
            "  },\n"
            "  \"types\": {\n"
            "    \"T\": {\n"
            "      \"f\": {\n"
            "        \"description\": \"\",\n"
            "        \"type\": \"int\",\n"
            "        \"isSensitive\": false\n"
            "      }\n"
            "    }\n"
            "  },\n"
            "  \"adapters\": [\n"
            "    \"a\",\n"
            "    {\"x\":1}\n"
            "  ],\n"
            "  \"stages\": [\n"
            "    \"Build\"\n"
            "  ]\n"
            "}");
}

// An absent list inside "data" is written as null and an empty one as [], so the two stay distinct
// there. The envelope's own fields carry omitempty, which drops both forms.
TEST(StateFile, EmptyPartsAndNulls) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      // Record-typed fields stay as objects; the envelope's empty keys go.
      {R"({"data": {}})", R"({"data":{"config":{},"items":null}})"},
      {R"({"data": {"items": []}, "adapters": [], "stages": [], "schema": {}, "types": {}})",
       R"({"data":{"config":{},"items":[]}})"},
      // A null "data" leaves no record at all.
      {R"({"data": null, "stages": ["s"]})", R"({"stages":["s"]})"},
      {"null", "{}"},
  };
  for (const Case& c : cases) {
    // A fresh envelope for each case, so no value from an earlier document can show in the next
    // result.
    Envelope e;
    util::Error err = json::Decode(c.in, &e);
    ASSERT_FALSE(err) << c.in << ": " << err.message();
    EXPECT_EQ(Compact(e), c.out) << c.in;
  }
}

TEST(StateFile, QueueOperations) {
  using Op = std::function<void(sdk::SDKState<testState>&)>;
  // Holds one stage in two spellings, so a removal that stopped at the first match would leave
  // "build" behind.
  const char* stages = R"({"stages": ["Build", "build", "Test"]})";
  // The space inside {"x": 1} matters: it stays in the raw entry after decoding, so removing
  // {"x":1} finds nothing while {"x": 1} matches.
  const char* adapters = R"({"adapters": ["a", {"x": 1}]})";
  struct Case {
    const char* name;
    const char* in;
    Op op;
    const char* out;
  } cases[] = {
      {"stage removal ignores case, all copies", stages, [](auto& q) { q.DeQueStages({"BUILD"}); },
       R"({"stages":["Test"]})"},
      {"unknown stage", stages, [](auto& q) { q.DeQueStages({"deploy"}); },
       R"({"stages":["Build","build","Test"]})"},
      {"no names", stages, [](auto& q) { q.DeQueStages({}); },
       R"({"stages":["Build","build","Test"]})"},
      {"emptied queue is left out", stages,
       [](auto& q) {
         // "Build" takes both spellings and "Test" the rest; the list that remains is empty, and
         // omitempty then drops the key.
         q.DeQueStages({"Build", "Test"});
       },
       "{}"},
      {"unicode case folding", R"({"stages": ["ÉTAPE", "Ω"]})",
       [](auto& q) {
         // Both names lie outside ASCII, so lower-casing only A to Z would leave them in the
         // queue.
         q.DeQueStages({"étape", "ω"});
       },
       "{}"},
      {"queue up appends in order", R"({"stages": ["x"]})",
       [](auto& q) {
         // "x" is queued already and is still appended, since adding does not look for duplicates.
         q.QueueUpStages({"a", "b", "x"});
       },
       R"({"stages":["x","a","b","x"]})"},
      {"queue up on a missing queue", "{}", [](auto& q) { q.QueueUpStages({"a"}); },
       R"({"stages":["a"]})"},
      {"adapter text ignores case", adapters, [](auto& q) { q.DeQueAdapters({{"\"A\""}}); },
       R"({"adapters":[{"x":1}]})"},
      {"adapter compared as raw text", adapters, [](auto& q) { q.DeQueAdapters({{"{\"x\":1}"}}); },
       R"({"adapters":["a",{"x":1}]})"},
      {"adapter with its own white space", adapters,
       [](auto& q) { q.DeQueAdapters({{"{\"x\": 1}"}}); }, R"({"adapters":["a"]})"},
      {"adapter duplicates kept", adapters,
       [](auto& q) {
         // The new entry [1, 2] is printed as [1,2], because white space in raw text is removed on
         // writing, not on queueing.
         q.QueueUpAdapters({{"\"a\""}, {"[1, 2]"}});
       },
       R"({"adapters":["a",{"x":1},"a",[1,2]]})"},
      {"dequeue on a missing queue", "{}", [](auto& q) { q.DeQueAdapters({{"\"a\""}}); }, "{}"},
  };
  for (const Case& c : cases) {
    Envelope e;
    ASSERT_FALSE(json::Decode(c.in, &e)) << c.name;
    // The operation receives the envelope as its SDKState base, so the edits run through the
    // virtual functions and change `e` in place.
    c.op(e);
    EXPECT_EQ(Compact(e), c.out) << c.name;
  }
}

// The options reading picks out "ombrin" and ignores "note"; the envelope does the reverse.
TEST(StateFile, OmbrinOptionsAreASeparateReading) {
  const char* good =
      R"({"data": {"ombrin": {"log": {"debug": true, "JSONLOG": true}}, "note": "n"}})";
  sdk::ombrinDocument opts;
  ASSERT_FALSE(json::Decode(good, &opts));
  EXPECT_TRUE(opts.Data.Ombrin.Log.Debug);
  EXPECT_TRUE(opts.Data.Ombrin.Log.JSONLog);
  EXPECT_FALSE(opts.Data.Ombrin.Log.NewLog);
  Envelope e;
  ASSERT_FALSE(json::Decode(good, &e));
  EXPECT_EQ(Compact(e), R"({"data":{"config":{},"note":"n","items":null}})");

  const char* bad = R"({"data": {"ombrin": {"log": {"debug": "yes"}}, "note": "n"}})";
  sdk::ombrinDocument badOpts;
  // A string is no valid value for the bool `Debug`, so this reading fails. The envelope below
  // skips "ombrin" as an unknown key and never checks the types inside it.
  EXPECT_TRUE(json::Decode(bad, &badOpts));
  Envelope e2;
  EXPECT_FALSE(json::Decode(bad, &e2));
}

}  // namespace
}  // namespace sdktest
