// The media-type codecs: request body encoders chosen by the request's
// MediaType (exact text), response decoders chosen by the response's media
// type (lower case, without parameters), and the media types whose bodies
// are handed back undecoded. The tables are built on first use and never
// change afterwards.
#ifndef QSR_APICLIENT_CODECS_H_
#define QSR_APICLIENT_CODECS_H_

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "apiclient/body.h"
#include "apiclient/target.h"
#include "util/error.h"

namespace apiclient {

class responseDecoder {
 public:
  virtual ~responseDecoder() = default;
  virtual util::Error Decode(std::string_view body, const Target& target) const = 0;
};

// Reads the first JSON value of the body into the target; what follows it
// is ignored.
class jsonDecoder : public responseDecoder {
 public:
  util::Error Decode(std::string_view body, const Target& target) const override;
};

// Hands the whole body over as text (a string or loose-value target only).
class plainTextDecoder : public responseDecoder {
 public:
  util::Error Decode(std::string_view body, const Target& target) const override;
};

class requestBodyEncoder {
 public:
  virtual ~requestBodyEncoder() = default;
  virtual util::Error Encode(const Body& value, std::string* out) const = 0;
};

// Compact JSON and one newline; "<", ">" and "&" inside strings escaped.
class jsonEncoder : public requestBodyEncoder {
 public:
  util::Error Encode(const Body& value, std::string* out) const override;
};

// A map from text to text as form pairs, keys sorted; nothing else.
class xWwwFormUrlEncoder : public requestBodyEncoder {
 public:
  util::Error Encode(const Body& value, std::string* out) const override;
};

const std::set<std::string, std::less<>>& undecodedMediaTypes();
const std::map<std::string, const responseDecoder*, std::less<>>& responseDecoders();
const std::map<std::string, const requestBodyEncoder*, std::less<>>& requestBodyEncoders();

}  // namespace apiclient

#endif  // QSR_APICLIENT_CODECS_H_
