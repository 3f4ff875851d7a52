// A REST client whose HTTP layer is a stand-in that answers every request
// with one fixed response, so the code that consumes server answers runs
// in-process on fuzzed bodies. The stand-in also checks each request as it
// would leave the machine: libcurl must read the host that the client was
// configured with whenever an Authorization header is on the request.
#ifndef QSR_FUZZ_ANSWER_SERVER_H_
#define QSR_FUZZ_ANSWER_SERVER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "apiclient/client.h"
#include "apiclient/transport.h"

namespace fuzz {

inline constexpr const char* kServerHost = "sca.example.test";

struct Answer {
  int status = 200;
  std::string content_type = "application/json";
  std::optional<int64_t> content_length;  // none: the length is not declared
  std::string body;
};

class AnswerServer : public apiclient::HTTPTransport {
 public:
  Answer answer;
  int requests = 0;
  util::Error Do(const apiclient::HTTPRequest& req, apiclient::ResponsePtr* response) override;
};

// A client for "https://sca.example.test/" over `server`.
std::shared_ptr<apiclient::APIClientImpl> NewClient(std::shared_ptr<AnswerServer> server);

// The host libcurl reads from `url`, or empty when it refuses the URL.
std::string CurlHost(const std::string& url);

}  // namespace fuzz

#endif  // QSR_FUZZ_ANSWER_SERVER_H_
