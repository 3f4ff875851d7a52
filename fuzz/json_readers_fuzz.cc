// The two ways the JSON reader binds a record must agree: straight from the
// parsed tree (records that need no source text) and through the On Demand
// front end (records that keep raw text). The same fields are declared
// twice, the second time with a raw field kept out of JSON, which moves the
// record to the On Demand reader without changing what it reads. Both must
// give the same error, or records that write the same document.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "json/decode.h"
#include "json/encode.h"

namespace fuzzjson {

struct Leaf {
  std::string Name;
  int64_t Count = 0;
  bool On = false;
};
JSON_RECORD(Leaf, JSON_FIELD(Name, "name"), JSON_FIELD(Count, "count"),
            JSON_FIELD(On, "on,omitempty"));

struct Tree {
  Leaf Child;
  json::List<Leaf> Items;
  json::List<std::string> Tags;
  json::Map<Leaf> ByName;
  json::Map<std::string> Labels;
  json::Ref<Leaf> Ptr;
  int32_t Small = 0;
  std::string Text;
  json::LooseInt Total;
};
JSON_RECORD(Tree, JSON_FIELD(Child, "child"), JSON_FIELD(Items, "items"), JSON_FIELD(Tags, "tags"),
            JSON_FIELD(ByName, "byName"), JSON_FIELD(Labels, "labels"), JSON_FIELD(Ptr, "ptr"),
            JSON_FIELD(Small, "small"), JSON_FIELD(Text, ""), JSON_FIELD(Total, "totalCount"));

struct OnDemandTree {
  Leaf Child;
  json::List<Leaf> Items;
  json::List<std::string> Tags;
  json::Map<Leaf> ByName;
  json::Map<std::string> Labels;
  json::Ref<Leaf> Ptr;
  int32_t Small = 0;
  std::string Text;
  json::LooseInt Total;
  json::Raw Unread;
};
JSON_RECORD_NAMED(OnDemandTree, "Tree", JSON_FIELD(Child, "child"), JSON_FIELD(Items, "items"),
                  JSON_FIELD(Tags, "tags"), JSON_FIELD(ByName, "byName"),
                  JSON_FIELD(Labels, "labels"), JSON_FIELD(Ptr, "ptr"), JSON_FIELD(Small, "small"),
                  JSON_FIELD(Text, ""), JSON_FIELD(Total, "totalCount"), JSON_FIELD(Unread, "-"));

static_assert(json::detail::kSourceTextOf<Tree> == json::SourceText::kNotNeeded);
static_assert(json::detail::kSourceTextOf<OnDemandTree> == json::SourceText::kNeeded);

template <class T>
std::string Read(std::string_view text, bool first_only) {
  T value;
  util::Error err = first_only ? json::DecodeFirst(text, &value) : json::Decode(text, &value);
  if (err) return "error: " + err.message();
  std::string out;
  if (util::Error enc = json::EncodeIndented(value, &out)) return "encode error: " + enc.message();
  return out;
}

}  // namespace fuzzjson

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  for (bool first_only : {false, true}) {
    std::string tree = fuzzjson::Read<fuzzjson::Tree>(text, first_only);
    std::string on_demand = fuzzjson::Read<fuzzjson::OnDemandTree>(text, first_only);
    fuzz::Check(tree == on_demand, "the tree and On Demand readers disagree",
                "tree:\n" + tree + "\non demand:\n" + on_demand);
  }
  return 0;
}
