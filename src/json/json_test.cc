#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "json/decode.h"
#include "json/encode.h"
#include "json/typedesc.h"
#include "util/format.h"

namespace jsontest {

struct Inner {
  std::string Name;
  int64_t Count = 0;
  std::string NameDesc() const { return "the name"; }
};
JSON_RECORD(Inner, JSON_FIELD(Name, "name,omitempty", "in"), JSON_FIELD(Count, "count"));

struct Outer {
  Inner Child;
  bool Flag = false;
  json::List<std::string> Tags;
  json::List<std::string> Omitted;
  json::Map<Inner> ByName;
  json::Ref<Inner> Ptr;
  json::List<json::Raw> Raws;
  std::string Hidden;
  float Score = 0;
  int FlagDesc(int /*unused*/) const { return 0; }
};
JSON_RECORD(Outer, JSON_FIELD(Child, "child,omitempty"), JSON_FIELD(Flag, "flag,omitempty"),
            JSON_FIELD(Tags, "tags"), JSON_FIELD(Omitted, "omitted,omitempty"),
            JSON_FIELD(ByName, "byName"), JSON_FIELD(Ptr, "ptr,omitempty"),
            JSON_FIELD(Raws, "raws,omitempty"), JSON_FIELD(Hidden, "-"),
            JSON_FIELD(Score, "score,omitempty"));

struct NoTag {
  json::List<std::string> Items;
};
JSON_RECORD(NoTag, JSON_FIELD(Items, ""));

TEST(JsonDecode, BindsKeysExactlyThenIgnoringCase) {
  Outer o;
  ASSERT_FALSE(
      json::Decode(R"({"CHILD":{"name":"a","Name":"b"},"unknown":{"x":[1,2,{"y":null}]}})", &o));
  EXPECT_EQ(o.Child.Name, "b");  // both bind; the later wins
  NoTag n;
  ASSERT_FALSE(json::Decode(R"({"items":["x"]})", &n));
  ASSERT_TRUE(n.Items);
  EXPECT_EQ(n.Items->at(0), "x");
}

// Keys that differ only in letter case: the exact key binds its own field,
// any other spelling the first declared of those fields.
struct CaseTwins {
  std::string Lower, Upper, Longer, Other;
};
JSON_RECORD(CaseTwins, JSON_FIELD(Lower, "name"), JSON_FIELD(Upper, "Name"),
            JSON_FIELD(Longer, "nameX"), JSON_FIELD(Other, "zz"));

TEST(JsonDecode, ExactKeyBeatsEarlierCaseTwin) {
  const struct {
    const char* key;
    std::string CaseTwins::*bound;  // null: the key binds no field
  } cases[] = {
      {"name", &CaseTwins::Lower},
      {"Name", &CaseTwins::Upper},
      {"NAME", &CaseTwins::Lower},
      {"nAmEx", &CaseTwins::Longer},
      {"nameX", &CaseTwins::Longer},
      {"ZZ", &CaseTwins::Other},
      {"nam", nullptr},
      {"names", nullptr},
      {"", nullptr},
      {"na\u006de", &CaseTwins::Lower},
  };
  for (const auto& c : cases) {
    CaseTwins t;
    ASSERT_FALSE(json::Decode(std::string("{\"") + c.key + "\":\"v\"}", &t)) << c.key;
    for (auto field :
         {&CaseTwins::Lower, &CaseTwins::Upper, &CaseTwins::Longer, &CaseTwins::Other}) {
      EXPECT_EQ(t.*field, field == c.bound ? "v" : "") << c.key;
    }
  }
}

// A value of the wrong kind names the path of keys down to it and the type
// the field wanted.
TEST(JsonDecode, KindMismatchNamesFieldPathAndType) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"child":{"count":"1"}})",
       "json: cannot unmarshal string into field child.count of type int64"},
      {R"({"CHILD":{"Count":true}})",
       "json: cannot unmarshal bool into field child.count of type int64"},
      {R"({"tags":["x",1]})", "json: cannot unmarshal number into field tags of type string"},
      {R"({"tags":{}})", "json: cannot unmarshal object into field tags of type []string"},
      {R"({"byName":{"a":{"name":3}}})",
       "json: cannot unmarshal number into field byName.name of type string"},
      {R"({"byName":[]})",
       "json: cannot unmarshal array into field byName of type map[string]Inner"},
      {R"({"child":{"name":"ok"},"ptr":5})",
       "json: cannot unmarshal number into field ptr of type Inner"},
      {R"({"score":"x"})", "json: cannot unmarshal string into field score of type float32"},
      {R"([1])", "json: cannot unmarshal array into value of type Outer"},
  };
  for (const auto& c : cases) {
    Outer o;
    EXPECT_EQ(json::Decode(c.text, &o).message(), c.error) << c.text;
  }
}

TEST(JsonDecode, NullRulesAndListsReplaceMapsAdd) {
  Outer o;
  o.Child.Name = "keep";
  o.Flag = true;
  o.Tags = std::vector<std::string>{"old"};
  o.ByName.emplace();
  (*o.ByName)["a"] = Inner{"a", 1};
  ASSERT_FALSE(
      json::Decode(R"({"child":null,"flag":null,"tags":["n"],"byName":{"b":{"count":2}}})", &o));
  EXPECT_EQ(o.Child.Name, "keep");
  EXPECT_TRUE(o.Flag);
  EXPECT_EQ(*o.Tags, std::vector<std::string>{"n"});
  EXPECT_EQ(o.ByName->size(), 2u);
  ASSERT_FALSE(json::Decode(R"({"tags":null,"byName":null})", &o));
  EXPECT_FALSE(o.Tags);
  EXPECT_FALSE(o.ByName);
  ASSERT_FALSE(json::Decode(R"({"tags":[]})", &o));
  ASSERT_TRUE(o.Tags);
  EXPECT_TRUE(o.Tags->empty());
}

TEST(JsonDecode, RejectsBadDocuments) {
  struct Case {
    const char* text;
  } cases[] = {
      {""},
      {"   "},
      {"{"},
      {"{} x"},
      {"{}{}"},
      {R"({"flag":"yes"})"},
      {R"({"child":{"count":1.5}})"},
      {R"({"child":{"count":1e3}})"},
      {R"({"tags":{}})"},
      {R"({"unknown":[1,}]})"},
      {R"({"child":{"count":99999999999999999999}})"},
      {"[]"},
  };
  for (const auto& c : cases) {
    Outer o;
    EXPECT_TRUE(json::Decode(c.text, &o)) << c.text;
  }
  std::string deep(5000, '[');
  Outer o;
  EXPECT_TRUE(json::Decode("{\"unknown\":" + deep + "}", &o));
}

TEST(JsonDecode, NullDocumentAndRawTextKept) {
  Outer o;
  EXPECT_FALSE(json::Decode("  null ", &o));
  ASSERT_FALSE(json::Decode("{\"raws\":[\"a\", {\"x\": 1} , 12 ]}", &o));
  ASSERT_TRUE(o.Raws);
  ASSERT_EQ(o.Raws->size(), 3u);
  EXPECT_EQ((*o.Raws)[0].text, "\"a\"");
  EXPECT_EQ((*o.Raws)[1].text, "{\"x\": 1}");
  EXPECT_EQ((*o.Raws)[2].text, "12");
}

// The same fields twice: Tree is read from the parsed tree, WithRaw (which
// keeps raw text) through the other reader. Both must bind alike.
struct Tree {
  Inner Child;
  bool Flag = false;
  json::List<std::string> Tags;
  json::Map<Inner> ByName;
  json::Ref<Inner> Ptr;
  int32_t Small = 0;
  json::LooseInt Hint;
};
JSON_RECORD(Tree, JSON_FIELD(Child, "child"), JSON_FIELD(Flag, "flag"), JSON_FIELD(Tags, "tags"),
            JSON_FIELD(ByName, "byName"), JSON_FIELD(Ptr, "ptr"), JSON_FIELD(Small, "small"),
            JSON_FIELD(Hint, "hint"));

struct WithRaw {
  Inner Child;
  bool Flag = false;
  json::List<std::string> Tags;
  json::Map<Inner> ByName;
  json::Ref<Inner> Ptr;
  int32_t Small = 0;
  json::LooseInt Hint;
  json::Map<json::List<json::Ref<json::Raw>>> Nested;
};
JSON_RECORD_NAMED(WithRaw, "Tree", JSON_FIELD(Child, "child"), JSON_FIELD(Flag, "flag"),
                  JSON_FIELD(Tags, "tags"), JSON_FIELD(ByName, "byName"), JSON_FIELD(Ptr, "ptr"),
                  JSON_FIELD(Small, "small"), JSON_FIELD(Hint, "hint"),
                  JSON_FIELD(Nested, "nested,omitempty"));

struct Numbers {
  uint64_t Big = 0;
  double Ratio = 0;
};
JSON_RECORD(Numbers, JSON_FIELD(Big, "big"), JSON_FIELD(Ratio, "ratio"));

TEST(JsonDecode, TreeAndRawReadersAgree) {
  static_assert(json::detail::kSourceTextOf<Tree> == json::SourceText::kNotNeeded);
  static_assert(json::detail::kSourceTextOf<WithRaw> == json::SourceText::kNeeded);
  const char* cases[] = {
      R"({"child":{"name":"a\u00e9\n","count":-3},"flag":true,"tags":["x","y"],"ptr":{"name":"p"}})",
      R"({"byName":{"b":{"count":2},"a":{"name":"n"},"b":{"count":5}},"small":-7})",
      R"({"small":2147483647,"unknown":1e-3,"Flag":true,"FLAG":false,"other":[{},[null]]})",
      R"({"child":null,"tags":null,"ptr":null,"small":null})",
      R"({"small":2147483648})",
      R"({"small":-2147483649})",
      R"({"small":1.0})",
      R"({"flag":"yes"})",
      R"({"child":{"count":"1"}})",
      R"({"tags":["x",1]})",
      R"({"byName":{"a":3}})",
      R"([1])",
      R"("text")",
      R"(null)",
      R"({"small":"1"})",
      R"({"small":-0})",
      R"({"child":{"count":-9223372036854775808}})",
      R"({"child":{"count":9223372036854775808}})",
      R"({"child":{"count":-0.0}})",
      R"({"child":{"count":18446744073709551616}})",
      R"({"small":1e400})",
      // Numbers beyond 64 bits or a double, and lone surrogate escapes, are
      // valid JSON where they are only skipped; in a declared number field
      // they still fail.
      R"({"unknown":[99999999999999999999,-1E+400,1e400,{"x":-99999999999999999999}],"small":3})",
      R"({"child":{"name":"\ud800-\udc00x\ud83d\ude00\ud800\u0041","count":1},"\udfff":1})",
      R"({"child":{"count":1e400}})",
      R"({"small":-123456789012345678901234567890})",
      R"({"tags":["\uDBFF",99999999999999999999]})",
      R"({"child":{"count":1e400}} x)",
      // A loose integer never fails, whatever the value; both readers keep
      // or drop it alike.
      R"({"hint":-12,"small":1})",
      R"({"hint":123456789012345678901234567890,"small":1})",
      R"({"hint":9223372036854775808})",
      R"({"hint":1.5})",
      R"({"hint":1e400})",
      R"({"hint":"7"})",
      R"({"hint":[7]})",
      R"({"hint":{"n":7}})",
      R"({"hint":true})",
      R"({"hint":7,"hint":null})",
      R"({"hint":7,"hint":"x"})",
  };
  for (const char* text : cases) {
    Tree tree;
    WithRaw with_raw;
    util::Error tree_err = json::Decode(text, &tree);
    util::Error raw_err = json::Decode(text, &with_raw);
    ASSERT_EQ(tree_err.message(), raw_err.message()) << text;
    std::string a, b;
    ASSERT_FALSE(json::EncodeIndented(tree, &a));
    ASSERT_FALSE(json::EncodeIndented(with_raw, &b));
    EXPECT_EQ(a, b) << text;
  }
  WithRaw nested;
  ASSERT_FALSE(json::Decode(R"({"nested":{"k":[ {"a" : 1}, null, [ 2 ]]}})", &nested));
  const auto& list = *nested.Nested->at("k");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]->text, R"({"a" : 1})");
  EXPECT_FALSE(list[1]);
  EXPECT_EQ(list[2]->text, "[ 2 ]");
}

// Every RFC 8259 text is read: numbers of any size and exponent are kept
// byte for byte in raw values and skipped in unknown keys, lone surrogate
// escapes read as U+FFFD; only a declared number field refuses a number it
// cannot hold, with the parser's own message. Writing keeps the raw text.
TEST(JsonDecode, NumbersOfAnySizeAndLoneSurrogatesAreValid) {
  Outer o;
  ASSERT_FALSE(
      json::Decode("{\"raws\":[99999999999999999999, -1E+400 ,{\"x\": 1e400},\"\\ud800\"],"
                   "\"child\":{\"name\":\"a\\udc00\\ud800b\\ud83d\\ude00\"},\"unknown\":-1e99999}",
                   &o));
  ASSERT_TRUE(o.Raws);
  std::vector<std::string> raws;
  for (const json::Raw& r : *o.Raws) raws.push_back(r.text);
  EXPECT_EQ(raws, (std::vector<std::string>{"99999999999999999999", "-1E+400", "{\"x\": 1e400}",
                                            "\"\\ud800\""}));
  EXPECT_EQ(o.Child.Name,
            "a\xef\xbf\xbd\xef\xbf\xbd"
            "b\xf0\x9f\x98\x80");
  std::string written;
  ASSERT_FALSE(json::EncodeCompact(o, &written));
  EXPECT_NE(written.find(R"("raws":[99999999999999999999,-1E+400,{"x":1e400},"\ud800"])"),
            std::string::npos)
      << written;

  // An integer field gives the message of every integer it cannot hold
  // (as for 9223372036854775808), a float field the parser's own.
  struct Refused {
    const char* text;
    const char* message;
  } refused[] = {
      {R"({"child":{"count":99999999999999999999}})",
       "json: cannot unmarshal number into field child.count of type int64"},
      {R"({"child":{"count":9223372036854775808}})",
       "json: cannot unmarshal number into field child.count of type int64"},
      {R"({"child":{"count":-1e400}})",
       "json: cannot unmarshal number into field child.count of type int64"},
      {R"({"score":1e400})", "invalid JSON: Problem while parsing a number"},
  };
  for (const Refused& r : refused) {
    Outer bad;
    EXPECT_EQ(json::Decode(r.text, &bad).message(), r.message) << r.text;
  }
  // Still refused as before: what is not JSON at all.
  for (const char* text : {R"({"unknown":01})", R"({"unknown":1e})", R"({"unknown":"\ud80"})",
                           R"({"unknown":"\ud800)", "{\"raws\":[1e400,]}"}) {
    Outer bad;
    EXPECT_TRUE(json::Decode(text, &bad)) << text;
  }
}

// The parser's refusals in this program's words, which must not change with
// the parser's version (newer ones prefix their texts with the code's name
// and report a big integer with a code of their own).
TEST(JsonDecode, ParserRefusalsKeepTheirWords) {
  const std::string deep = "{\"unknown\":" + std::string(5000, '[') + "}";
  const std::string structure =
      "invalid JSON: The JSON document has an improper structure: missing or superfluous "
      "commas, braces, missing keys, etc.";
  const std::string number = "invalid JSON: Problem while parsing a number";
  const std::string atom = "invalid JSON: Problem while parsing an atom starting with the letter ";
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"{} x", structure},
      {R"({"unknown":[1,}]})", structure},
      {R"({"flag":tru})", atom + "'t'"},
      {R"({"flag":fals})", atom + "'f'"},
      {R"({"tags":[nul]})", atom + "'n'"},
      {R"({"unknown":"a\x"})", "invalid JSON: Problem while parsing a string"},
      {"{\"unknown\":\"a\tb\"}",
       "invalid JSON: Within strings, some characters must be escaped, we found unescaped "
       "characters"},
      {R"({"unknown":"abc)", "invalid JSON: A string is opened, but never closed."},
      {R"({"unknown":1e})", number},
      // Valid but for the comma: the big integer is what the parser meets first.
      {R"({"unknown":99999999999999999999,})", number},
      {deep, "invalid JSON: The JSON document was too deep (too many nested objects and arrays)"},
  };
  for (const auto& c : cases) {
    Outer o;
    EXPECT_EQ(json::Decode(c.text, &o).message(), c.message) << c.text;
  }
}

// A loose value keeps the kind the reader saw: text decoded, every other
// kind as its JSON text, and is written back as it came.
TEST(JsonDecode, AnyKeepsKindAndText) {
  const struct {
    const char* text;
    json::Kind kind;
    const char* held;
    const char* written;
  } cases[] = {
      {R"("a\u0026b")", json::Kind::kString, "a&b", R"("a\u0026b")"},
      {"null", json::Kind::kNull, "null", "null"},
      {"true", json::Kind::kBool, "true", "true"},
      {"-1.5e3", json::Kind::kNumber, "-1.5e3", "-1.5e3"},
      {"[1, \"x\"]", json::Kind::kArray, "[1, \"x\"]", R"([1,"x"])"},
      {"{\"k\": {}}", json::Kind::kObject, "{\"k\": {}}", R"({"k":{}})"},
  };
  for (const auto& c : cases) {
    json::List<json::Any> list;
    ASSERT_FALSE(json::Decode(std::string("[") + c.text + "]", &list)) << c.text;
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->at(0).kind, c.kind) << c.text;
    EXPECT_EQ(list->at(0).text, c.held) << c.text;
    std::string out;
    ASSERT_FALSE(json::EncodeCompact(list->at(0), &out));
    EXPECT_EQ(out, c.written) << c.text;
  }
}

// A loose integer keeps a value only for an integer that fits 64 bits and
// fails no read, on either reader (a number beyond 64 bits moves the whole
// text to the other one).
TEST(JsonDecode, LooseIntKeepsOnly64BitIntegersAndNeverFails) {
  const struct {
    const char* value;
    std::optional<int64_t> want;
  } cases[] = {
      {"1000", 1000},
      {"0", 0},
      {"-5", -5},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"123456789012345678901234567890", std::nullopt},
      {"-123456789012345678901234567890", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"\"1000\"", std::nullopt},
      {"true", std::nullopt},
      {"[1000]", std::nullopt},
      {"{}", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    Tree tree;
    ASSERT_FALSE(json::Decode(std::string(R"({"hint":)") + c.value + R"(,"small":3})", &tree))
        << c.value;
    EXPECT_EQ(tree.Hint.value, c.want) << c.value;
    EXPECT_EQ(tree.Small, 3) << c.value;
  }
  Tree absent;
  ASSERT_FALSE(json::Decode(R"({"small":3})", &absent));
  EXPECT_FALSE(absent.Hint.value);
  std::string out;
  ASSERT_FALSE(json::EncodeCompact(json::LooseInt{42}, &out));
  EXPECT_EQ(out, "42");
  ASSERT_FALSE(json::EncodeCompact(json::LooseInt{}, &out));
  EXPECT_EQ(out, "null");
}

// A list of empty objects makes a record per element, far larger than the
// three bytes of its text; past a few times the text's size the read fails
// instead of taking the memory. Both readers count alike.
TEST(JsonDecode, ListsMayTakeOnlyAFewTimesTheTextsSize) {
  struct Case {
    size_t elements;
    bool fits;
  } cases[] = {{1'000'000, true}, {1'500'000, false}};
  for (const Case& c : cases) {
    std::string text = "[{}";
    text.reserve(c.elements * 3 + 2);
    for (size_t i = 1; i < c.elements; ++i) text += ",{}";
    text += "]";
    json::List<Inner> tree;
    util::Error err = json::Decode(text, &tree);
    EXPECT_EQ(!err, c.fits) << c.elements << ": " << err.message();
    if (c.fits) {
      EXPECT_EQ(json::Elems(tree).size(), c.elements);
      continue;
    }
    EXPECT_EQ(err.message(), util::Sprintf("json: the lists and maps of the text would take more "
                                           "than %d bytes of memory, 4 times its size and 32 MiB",
                                           text.size() * 4 + (size_t{32} << 20)));
    static_assert(sizeof(Inner) >= 40);
    json::List<Outer> on_demand;  // keeps raw text: read through On Demand
    EXPECT_EQ(json::Decode(text, &on_demand).message(), err.message());
  }
}

// The parsed tree holds "-0" as the integer 0; an unsigned field must still
// refuse it, as it refuses every negative literal, and a float keep its sign.
TEST(JsonDecode, ZeroLiteralsKeepTheirSign) {
  static_assert(json::detail::kSourceTextOf<json::List<json::Ref<Numbers>>> ==
                json::SourceText::kNeeded);
  for (const char* text : {R"({"big":-0})", R"({"big":-1})", R"({"big":18446744073709551616})"}) {
    Numbers n;
    EXPECT_TRUE(json::Decode(text, &n)) << text;
  }
  Numbers n;
  ASSERT_FALSE(json::Decode(R"({"big":18446744073709551615,"ratio":-0})", &n));
  EXPECT_EQ(n.Big, 18446744073709551615u);
  EXPECT_TRUE(std::signbit(n.Ratio));
}

TEST(JsonDecode, InvalidUtf8BecomesReplacementPerByte) {
  Inner in;
  ASSERT_FALSE(json::Decode("{\"name\":\"a\xff\xe2\x82z\"}", &in));
  EXPECT_EQ(in.Name, "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz");
}

TEST(JsonDecode, FirstValueOnly) {
  Inner in;
  EXPECT_FALSE(json::DecodeFirst(R"({"name":"a"} {"name":"b"})", &in));
  EXPECT_EQ(in.Name, "a");
  EXPECT_TRUE(json::DecodeFirst(R"({"name":)", &in));
  // Whatever follows the first value is never looked at, however broken.
  for (const char* text :
       {"{\"name\":\"c\"}\n", "{\"name\":\"c\"} ]]\xff{", "{\"name\":\"c\"}\"open"}) {
    Inner first;
    EXPECT_FALSE(json::DecodeFirst(text, &first)) << text;
    EXPECT_EQ(first.Name, "c") << text;
  }
  Inner bad;
  EXPECT_TRUE(json::DecodeFirst("{\"name\":\"c\" ]}", &bad));
}

TEST(JsonEncode, IndentedFormAndOmitRules) {
  Outer o;
  o.Raws = std::vector<json::Raw>{{"\"a\""}, {"{\"x\": \"<&>\"}"}};
  std::string out;
  ASSERT_FALSE(json::EncodeIndented(o, &out));
  EXPECT_EQ(out,
            "{\n"
            "  \"child\": {\n"
            "    \"count\": 0\n"
            "  },\n"
            "  \"tags\": null,\n"
            "  \"byName\": null,\n"
            "  \"raws\": [\n"
            "    \"a\",\n"
            "    {\"x\":\"\\u003c\\u0026\\u003e\"}\n"
            "  ]\n"
            "}");
  Outer e;
  e.Tags.emplace();
  e.ByName.emplace();
  ASSERT_FALSE(json::EncodeCompact(e, &out));
  EXPECT_EQ(out, R"({"child":{"count":0},"tags":[],"byName":{}})");
  e.Raws = std::vector<json::Raw>{{"{bad"}};
  EXPECT_TRUE(json::EncodeCompact(e, &out));
}

TEST(JsonEncode, SpilledPiecesMakeTheSameText) {
  Outer o;
  o.Raws = std::vector<json::Raw>{{"\"a\""}, {"{\"x\": \"<&>\"}"}};
  std::string whole;
  ASSERT_FALSE(json::EncodeIndented(o, &whole));
  for (size_t threshold : {size_t{1}, size_t{5}, size_t{40}, size_t{1} << 20}) {
    std::string joined;
    size_t pieces = 0;
    json::Writer w(json::Writer::Form::kIndented);
    w.SpillInto(threshold, [&](std::string_view piece) {
      EXPECT_GE(piece.size(), threshold);
      joined.append(piece);
      ++pieces;
    });
    ASSERT_FALSE(json::EncodeInto(w, o));
    joined += w.Take();
    EXPECT_EQ(joined, whole) << threshold;
    EXPECT_EQ(pieces == 0, threshold == size_t{1} << 20) << threshold;
  }
}

TEST(JsonEncode, StringEscapes) {
  Inner in;
  in.Name = std::string("q\"b\\n\nr\rt\t\x01<>&\xe2\x80\xa8\xe2\x80\xa9\xff\x7f\xc3\xa9");
  std::string out;
  ASSERT_FALSE(json::EncodeCompact(in, &out));
  EXPECT_EQ(
      out,
      "{\"name\":"
      "\"q\\\"b\\\\n\\nr\\rt\\t\\u0001\\u003c\\u003e\\u0026\\u2028\\u2029\\ufffd\x7f\xc3\xa9\","
      "\"count\":0}");
}

TEST(JsonTypeDesc, DescribesFieldsAndDescriptions) {
  const json::TypeDesc& d = json::TypeDescOf<Outer>();
  ASSERT_EQ(d.kind, json::TypeDesc::Kind::kRecord);
  EXPECT_EQ(d.name, "Outer");
  ASSERT_EQ(d.fields.size(), 9u);
  EXPECT_EQ(d.fields[0].type().name, "Inner");
  EXPECT_EQ(d.fields[1].describe().status, json::Description::kWrongSignature);
  EXPECT_EQ(d.fields[2].describe().status, json::Description::kMissing);
  EXPECT_EQ(d.fields[2].type().kind, json::TypeDesc::Kind::kList);
  const json::TypeDesc& in = json::TypeDescOf<Inner>();
  EXPECT_EQ(in.fields[0].describe().text, "the name");
  EXPECT_EQ(in.fields[0].state_tag, "in");
}

}  // namespace jsontest
