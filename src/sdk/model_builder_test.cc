/*
 * Checks the model builder by walking small record types and comparing the error, the printed
 * model and the logged warnings with exact text. The walk gets type descriptions alone, so no
 * state values are made; the tags and description methods of the records decide the outcome. Build
 * fixes the process arguments, which show up in the command, and gathers the results for Encode to
 * print. The naming test calls ombrinTypeName directly.
 */
#include "sdk/model_builder.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/encode.h"
#include "log/logger.h"
#include "testing/log_capture.h"
#include "util/process.h"

namespace mbtest {

// Small records, each showing one rule of the walk.

struct Leaf {
  std::string Value;
  std::string ValueDesc() const { return "the value"; }
};
JSON_RECORD(Leaf, JSON_FIELD(Value, "value", "in"));

struct TopBasic {
  std::string Name;
  Leaf L;
};
JSON_RECORD(TopBasic, JSON_FIELD(Name, "name"), JSON_FIELD(L, "l"));

// Envelope keys at the top are skipped whatever their type.
struct TopEnvelopeKeys {
  // A basic type is refused here under another key: the skip of "adapters" and "stages" comes
  // before the check for basic first-level fields.
  std::string Adapters;
  json::List<std::string> Stages;
  Leaf L;
};
JSON_RECORD(TopEnvelopeKeys, JSON_FIELD(Adapters, "adapters"), JSON_FIELD(Stages, "stages"),
            JSON_FIELD(L, "l"));

struct UntaggedList {
  json::List<Leaf> Items;
};
JSON_RECORD(UntaggedList, JSON_FIELD(Items, "items"));

struct TaggedMap {
  json::Map<Leaf> M;
};
JSON_RECORD(TaggedMap, JSON_FIELD(M, "m", "in"));

struct MapOfText {
  json::Map<std::string> M;
};
JSON_RECORD(MapOfText, JSON_FIELD(M, "m"));

struct ThreePartTag {
  std::string V;
};
// Splitting at commas gives three parts, and more than two are refused before the words themselves
// are looked at.
JSON_RECORD(ThreePartTag, JSON_FIELD(V, "v", "in,sensitive,x"));

struct BadSensitivePart {
  std::string V;
};
JSON_RECORD(BadSensitivePart, JSON_FIELD(V, "v", "in,secret"));

struct BadStateType {
  std::string V;
};
// getValidStateTag takes a single part as it is; only addFieldToModel checks that it is "in" or
// "out".
JSON_RECORD(BadStateType, JSON_FIELD(V, "v", "inout"));

struct NoStateTag {
  std::string V;
};
JSON_RECORD(NoStateTag, JSON_FIELD(V, "v"));

struct SensitiveOnly {
  std::string V;
};
// A lone "sensitive" sets the mark but leaves state_type empty, so this ends in the same error as
// no tag.
JSON_RECORD(SensitiveOnly, JSON_FIELD(V, "v", "sensitive"));

// Wraps one record under the top-level key "h".
template <class T>
struct Top {
  // Puts T one level down, because a basic field directly in the state record is refused before
  // its state tag is read.
  T H;
};
template <class T>
std::string_view JsonNameOf(const Top<T>* /*tag*/) {
  return "Top";
}
template <class T>
const auto& JsonFieldsOf(const Top<T>* /*tag*/) {
  using Self = Top<T>;
  static const auto fields = std::make_tuple(JSON_FIELD(H, "h"));
  return fields;
}

// An anonymous record, named from its path where the model needs a name.
struct Anon {
  std::string Kind;
  std::string KindDesc() const { return "the kind"; }
};
JSON_RECORD_NAMED(Anon, "", JSON_FIELD(Kind, "kind", "in"));

struct Item {
  std::string Name;
  json::Ref<Anon> Detail;
  json::List<Leaf> Leaves;  // no tag needed: below a tagged list
  std::string NameDesc() const { return "the name"; }
  std::string DetailDesc() const { return "the detail"; }
  std::string LeavesDesc() const { return "the leaves"; }
};
// These fields are described under Types only, so createCustomField reads their tags and no state
// type is required or checked: "sensitive" alone is enough for name, and "bogus" on leaves passes.
// The hyphen in "detail-part" starts a new word when a type name is made from the path, giving
// "Detail-Part".
JSON_RECORD(Item, JSON_FIELD(Name, "name", "sensitive"), JSON_FIELD(Detail, "detail-part"),
            JSON_FIELD(Leaves, "leaves", "bogus"));

struct Settings {
  std::string Secret;
  int64_t Count = 0;
  double Ratio = 0;
  std::string Hidden;
  std::string Untagged;
  std::string CommaOnly;
  json::List<Item> Items;
  json::List<json::Ref<Item>> More;
  json::List<Anon> Anons;
  json::Map<Leaf> ByName;
  Leaf One;  // a tagged record: one entry, its fields under Types
  std::string SecretDesc() const { return "a <secret> & more"; }
  // Returning int makes this the wrong-signature case: a warning is logged, the description stays
  // empty and the walk goes on. Ratio, without such a method, is the missing case.
  int CountDesc() const { return 1; }
  std::string ItemsDesc() const { return "the items"; }
  std::string MoreDesc() const { return "more items"; }
  std::string AnonsDesc() const { return "anonymous ones"; }
  std::string OneDesc() const { return "just one"; }
};
// The key ends at the first comma, so ",omitempty" has none and is warned about like an empty tag,
// while "-" is dropped silently. byName needs no description method, since an untagged map gets no
// entry of its own.
JSON_RECORD(Settings, JSON_FIELD(Secret, "secret,omitempty", "in,sensitive"),
            JSON_FIELD(Count, "count", "in"), JSON_FIELD(Ratio, "ratio", "in"),
            JSON_FIELD(Hidden, "-"), JSON_FIELD(Untagged, ""), JSON_FIELD(CommaOnly, ",omitempty"),
            JSON_FIELD(Items, "items", "in"), JSON_FIELD(More, "more", "in"),
            JSON_FIELD(Anons, "anons", "in"), JSON_FIELD(ByName, "byName"),
            JSON_FIELD(One, "one", "in"));

struct Config {
  mbtest::Settings Settings;
};
JSON_RECORD(Config, JSON_FIELD(Settings, "cfg"));

}  // namespace mbtest

namespace sdk {
namespace {

struct Built {
  util::Error err;
  AdapterModel model;
  std::vector<std::string> logged;
};

// The arguments must be set before NewAdapterModel, which reads them for the command. The capture
// has to exist before the walk starts, or its warnings would be missed.
Built Build(const json::TypeDesc& state) {
  testsupport::LogCapture capture;
  util::SetProcessArgs({"/opt/bin/adapter.bin", "-model"});
  Built b;
  b.model = NewAdapterModel();
  b.err = ParseStructTags(&b.model, state);
  b.logged = capture.Lines();
  return b;
}

std::string Encode(const AdapterModel& model) {
  std::string out;
  EXPECT_FALSE(json::EncodeIndented(model, &out));
  return out;
}

TEST(ModelBuilder, RejectsBadDeclarationsWithTheirMessages) {
  using namespace mbtest;
  struct Case {
    const char* what;
    const json::TypeDesc& state;
    std::string want;
  };
  // The type in a message is the one reached when the check fails: h.items is named before the
  // step to its element, giving []Leaf, but h.m after the step to the map's value, giving Leaf or
  // string.
  const Case cases[] = {
      {"state not a record", json::TypeDescOf<std::string>(),
       "The state string should be a pointer to a struct"},
      {"basic field at the top", json::TypeDescOf<TopBasic>(),
       "cannot have first level resources: Name"},
      {"list without state tag", json::TypeDescOf<Top<UntaggedList>>(),
       "parse h.items of type []Leaf error: array custom type must have state tag"},
      {"map with state tag", json::TypeDescOf<Top<TaggedMap>>(),
       "parse h.m of type Leaf error: map field cannot have state tag"},
      {"map of text", json::TypeDescOf<Top<MapOfText>>(),
       "parse h.m of type string error: map value must be a struct"},
      {"three-part state tag", json::TypeDescOf<Top<ThreePartTag>>(),
       "parse resource 'h.v' state tag 'in,sensitive,x' error: the correct syntax should be "
       "'state:\"stateType[,sensitive]\"' or 'state:\"sensitive\"'"},
      {"bad second part", json::TypeDescOf<Top<BadSensitivePart>>(),
       "parse resource 'h.v' state tag error: invalid sensitive tag 'secret', it can only be "
       "'sensitive'"},
      {"bad state type on a model entry", json::TypeDescOf<Top<BadStateType>>(),
       "parse state type of resource 'h.v' error: invalid state type 'inout', available types "
       "are 'in' or 'out'"},
      {"model entry without state tag", json::TypeDescOf<Top<NoStateTag>>(),
       "add resource 'h.v' to model error: should have state tag"},
      {"sensitive alone on a model entry", json::TypeDescOf<Top<SensitiveOnly>>(),
       "add resource 'h.v' to model error: should have state tag"},
  };
  for (const Case& c : cases) {
    Built b = Build(c.state);
    ASSERT_TRUE(b.err) << c.what;
    EXPECT_EQ(b.err.message(), c.want) << c.what;
  }
}

TEST(ModelBuilder, SkipsEnvelopeKeysAtTheTop) {
  Built b = Build(json::TypeDescOf<json::Ref<mbtest::TopEnvelopeKeys>>());
  ASSERT_FALSE(b.err) << b.err.message();
  // "types" is empty because Leaf was reached through an untagged record, and "out" is null
  // because no path was added to it.
  EXPECT_EQ(Encode(b.model),
            R"({
  "name": "",
  "type": "",
  "stage": "STAGE_PLACE_HOLDER",
  "config": {
    "command": [
      "adapter.bin"
    ],
    "in": [
      "l.value"
    ],
    "out": null
  },
  "types": {},
  "model": {
    "l.value": {
      "description": "the value",
      "type": "string"
    }
  }
})");
  EXPECT_TRUE(b.logged.empty());
}

// One record exercising the described paths together: sensitive marks, a
// float leaf, "-" against missing keys, tagged lists of one type sharing a
// Types entry, anonymous records, a map level and a tagged single record.
TEST(ModelBuilder, DescribesListsRecordsAndMaps) {
  Built b = Build(json::TypeDescOf<mbtest::Config>());
  ASSERT_FALSE(b.err) << b.err.message();
  // The "in" order shows the breadth-first walk: secret, count and ratio are added while the
  // fields of cfg are read, the queued lists, map and record after them. Item is described twice,
  // for cfg.items and then cfg.more, and the later description replaces the earlier, so
  // detail-part has the type CfgMoreDetail-Part. The anonymous record is named from its path, so
  // both of its names stay under "types".
  EXPECT_EQ(Encode(b.model),
            R"({
  "name": "",
  "type": "",
  "stage": "STAGE_PLACE_HOLDER",
  "config": {
    "command": [
      "adapter.bin"
    ],
    "in": [
      "cfg.secret",
      "cfg.count",
      "cfg.ratio",
      "cfg.items",
      "cfg.more",
      "cfg.anons",
      "cfg.byName.*.value",
      "cfg.one"
    ],
    "out": null
  },
  "types": {
    "CfgAnons": {
      "kind": {
        "description": "the kind",
        "type": "string"
      }
    },
    "CfgItemsDetail-Part": {
      "kind": {
        "description": "the kind",
        "type": "string"
      }
    },
    "CfgMoreDetail-Part": {
      "kind": {
        "description": "the kind",
        "type": "string"
      }
    },
    "Item": {
      "detail-part": {
        "description": "the detail",
        "type": "CfgMoreDetail-Part"
      },
      "leaves": {
        "description": "the leaves",
        "type": "[]Leaf"
      },
      "name": {
        "description": "the name",
        "type": "string",
        "isSensitive": true
      }
    },
    "Leaf": {
      "value": {
        "description": "the value",
        "type": "string"
      }
    }
  },
  "model": {
    "cfg.anons": {
      "description": "anonymous ones",
      "type": "[]CfgAnons"
    },
    "cfg.byName.*.value": {
      "description": "the value",
      "type": "string"
    },
    "cfg.count": {
      "description": "",
      "type": "int"
    },
    "cfg.items": {
      "description": "the items",
      "type": "[]Item"
    },
    "cfg.more": {
      "description": "more items",
      "type": "[]Item"
    },
    "cfg.one": {
      "description": "just one",
      "type": "Leaf"
    },
    "cfg.ratio": {
      "description": "",
      "type": "float"
    },
    "cfg.secret": {
      "description": "a \u003csecret\u003e \u0026 more",
      "type": "string",
      "isSensitive": true
    }
  }
})");
  // Warnings come in the field order of Settings, once each. Comparing the whole list also shows
  // that Hidden and ByName log nothing.
  const std::vector<std::string> want = {
      "warning: wrong signature of Settings.CountDesc, should be 'CountDesc() string'",
      "warning: cant find description method for Ratio, please define a method 'RatioDesc() "
      "string' in Settings",
      "warning: Field Untagged in Settings do not have JSON tag",
      "warning: Field CommaOnly in Settings do not have JSON tag",
  };
  EXPECT_EQ(b.logged, want);
}

TEST(ModelBuilder, NamesTypes) {
  using json::TypeDescOf;
  struct Case {
    std::string ns;
    const json::TypeDesc& type;
    std::string want;
  };
  // An anonymous record has no name without a namespace. "commenter.test.*" loses its map segment
  // and gives CommenterTest. In "a.b c_d" the dot goes and the space stays but starts a word,
  // while the underscore belongs to its word: A, then "B C_d".
  const Case cases[] = {
      {"", TypeDescOf<int64_t>(), "int"},
      {"", TypeDescOf<json::List<json::Ref<mbtest::Leaf>>>(), "[]Leaf"},
      {"", TypeDescOf<json::Map<json::Ref<mbtest::Leaf>>>(), "Leaf"},
      {"", TypeDescOf<json::Map<std::string>>(), "map[string]string"},
      {"", TypeDescOf<mbtest::Anon>(), ""},
      {"quarmondsca.scan", TypeDescOf<mbtest::Anon>(), "QuarmondscaScan"},
      {"commenter.test.*", TypeDescOf<json::Map<mbtest::Anon>>(), "CommenterTest"},
      {"a.b c_d", TypeDescOf<json::Ref<json::List<mbtest::Anon>>>(), "[]AB C_d"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ombrinTypeName(c.ns, c.type), c.want) << c.ns << " -> " << c.want;
  }
}

}  // namespace
}  // namespace sdk
