// Form-style (application/x-www-form-urlencoded) query text: reading a
// query into pairs and writing pairs back with keys sorted.
#ifndef QSR_APICLIENT_QUERY_H_
#define QSR_APICLIENT_QUERY_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace apiclient {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Escapes one key or value: space as "+", letters, digits and "-", "_",
// ".", "~" as they are, every other byte as "%" and two upper-case hex digits.
std::string FormEscape(std::string_view text);

// Reads a query ("a=1&b=x+y"): pairs split at "&", key and value at the
// first "=", "+" read as a space and "%XX" decoded. Empty pieces and pairs
// with a bad escape are dropped.
QueryPairs ParseQuery(std::string_view raw);

// Writes the pairs as key=value joined with "&": keys in ascending byte
// order, the values of one key in the order given.
std::string EncodeForm(QueryPairs pairs);

}  // namespace apiclient

#endif  // QSR_APICLIENT_QUERY_H_
