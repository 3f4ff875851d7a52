/*
 * Compares whole JSON lines byte for byte, which fixes the order of members, the escapes and the
 * closing line feed together. Entries come from MakeEntry with one fixed time, formatted in UTC.
 */
#include <gtest/gtest.h>

#include "log/writers.h"
#include "testing/test_stream.h"

namespace logging {
namespace {

Entry MakeEntry(Level level, std::string message, Fields fields) {
  Entry e;
  e.level = level;
  e.message = std::move(message);
  // The nine-digit fraction shows that the time is cut to .1234.
  e.time = UtcTime(2024, 3, 5, 12, 7, 9, 123456789);
  e.fields = std::move(fields);
  return e;
}

// Names sort by byte, so "Upper" comes before "err" and the fixed members fall in among the
// fields. The cases also cover an empty error, written as null, and a wrapped error, written as
// its full text.
TEST(FormatJSONLine, ByteExact) {
  ZoneScope zone("UTC");
  using Mixed = std::vector<std::variant<std::string, int64_t>>;
  struct Case {
    Entry entry;
    const char* want;
  } cases[] = {
      {MakeEntry(Level::kWarning, "a <b> & \"c\"\n", {{"logger", FieldValue::Text("Q&A")}}),
       R"({"level":"warning","logger":"Q\u0026A","msg":"a \u003cb\u003e \u0026 \"c\"\n",)"
       R"("time":"2024-03-05 12:07:09.1234 UTC"})"
       "\n"},
      {MakeEntry(Level::kError, "",
                 {{"zeta", FieldValue::Int(-4)},
                  {"err", FieldValue::Err(util::Errorf("outer: %w", util::Error::New("inner")))},
                  {"Upper", FieldValue::TextList({"x"})},
                  {"mixed", FieldValue::Mixed(Mixed{"y", int64_t{2}})},
                  {"none", FieldValue::Err(util::Error())}}),
       R"({"Upper":["x"],"err":"outer: inner","level":"error","mixed":["y",2],"msg":"","none":null,)"
       R"("time":"2024-03-05 12:07:09.1234 UTC","zeta":-4})"
       "\n"},
      // Fields named like the fixed members are kept aside, not overwritten.
      {MakeEntry(Level::kDebug, "m", {{"msg", FieldValue::Text("field")}}),
       R"({"fields.msg":"field","level":"debug","msg":"m","time":"2024-03-05 12:07:09.1234 UTC"})"
       "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatJSONLine(c.entry), c.want);
}

}  // namespace
}  // namespace logging
