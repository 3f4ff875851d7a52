/*
 * Table-driven checks of ParseMediaType: accepted values with the reduced type they give, and
 * refused values with the exact error message.
 */
#include "apiclient/media_type.h"

#include <gtest/gtest.h>

namespace apiclient {
namespace {

TEST(ParseMediaTypeTest, LowerCasesAndDropsParameters) {
  // The third value has a semicolon inside quotes, which must not end the parameter, and a space
  // before each separator.
  const std::pair<const char*, const char*> ok[] = {
      {"application/json", "application/json"},
      {"APPLICATION/JSON; charset=UTF-8", "application/json"},
      {"  text/html ;charset=\"utf-8; x\" ; q=1", "text/html"},
      {"application/vnd.quarmondsoftware.scan-6+json",
       "application/vnd.quarmondsoftware.scan-6+json"},
      {"text/plain;", "text/plain"},
  };
  for (const auto& [value, want] : ok) {
    std::string got;
    ASSERT_FALSE(ParseMediaType(value, &got)) << value;
    EXPECT_EQ(got, want);
  }
}

TEST(ParseMediaTypeTest, RefusesEmptyAndMalformedValues) {
  const std::pair<const char*, const char*> bad[] = {
      {"", "mime: no media type"},
      {"  ; charset=utf-8", "mime: no media type"},
      {"json", "mime: expected slash after first token"},
      {"application/", "mime: expected token after slash"},
      {"application/json x", "mime: unexpected content after media subtype"},
      {"application/json; charset", "mime: invalid media parameter"},
      {"application/json; charset=\"open", "mime: invalid media parameter"},
  };
  for (const auto& [value, want] : bad) {
    // A sentinel: the last check shows that a refused value leaves the output alone, even when
    // type and subtype parsed and only a parameter was malformed.
    std::string got = "unchanged";
    EXPECT_EQ(ParseMediaType(value, &got).message(), want) << value;
    EXPECT_EQ(got, "unchanged");
  }
}

}  // namespace
}  // namespace apiclient
