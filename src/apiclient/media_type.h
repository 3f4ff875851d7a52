// Media types of Content-Type values (RFC 2045): type "/" subtype, then
// parameters after ";".
#ifndef QSR_APICLIENT_MEDIA_TYPE_H_
#define QSR_APICLIENT_MEDIA_TYPE_H_

#include <string>
#include <string_view>

#include "util/error.h"

namespace apiclient {

// Gives "type/subtype" in lower case, parameters dropped. Fails for an
// empty value ("mime: no media type"), a type without "/" subtype, text
// after the subtype that is not a parameter, and malformed parameters
// ("mime: invalid media parameter"). A trailing ";" is allowed.
util::Error ParseMediaType(std::string_view value, std::string* media_type);

}  // namespace apiclient

#endif  // QSR_APICLIENT_MEDIA_TYPE_H_
