/*
 * Answers client requests in-process from one preset answer and asserts where a request with
 * credentials would go. NewClient builds a real API client over a shared server, whose Do then
 * receives the client's requests, counts them and copies the answer into a new response. The
 * caller keeps its own pointer to the server to set the answer before sending and to read the
 * count afterwards.
 */
#include "answer_server.h"

#include <cctype>

#include <curl/curl.h>

#include "apiclient/client.h"
#include "fuzz_check.h"

namespace fuzz {

std::string CurlHost(const std::string& url) {
  std::string host;
  CURLU* h = curl_url();
  if (curl_url_set(h, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* v = nullptr;
    if (curl_url_get(h, CURLUPART_HOST, &v, 0) == CURLUE_OK && v) host = v;
    curl_free(v);
  }
  curl_url_cleanup(h);
  // Host names ignore case, and the comparison in Do is with a lower-case name. The unsigned cast
  // keeps bytes above 0x7f within the range tolower accepts.
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host;
}

util::Error AnswerServer::Do(const apiclient::HTTPRequest& req, apiclient::ResponsePtr* response) {
  ++requests;
  bool has_credentials = false;
  for (const auto& [name, value] : req.Header) {
    if (name == "Authorization") has_credentials = true;
  }
  if (has_credentials) {
    std::string host = CurlHost(req.URL);
    // An empty host means libcurl refused the URL, so nothing would be sent and the check passes.
    Check(host.empty() || host == kServerHost, "credentials go only to the configured server",
          req.URL + " -> " + host);
  }
  auto r = std::make_shared<apiclient::Response>();
  r->StatusCode = answer.status;
  r->Status = std::to_string(answer.status) + " " + apiclient::StatusText(answer.status);
  if (!answer.content_type.empty()) r->Header.emplace_back("Content-Type", answer.content_type);
  r->ContentLength = answer.content_length;
  r->Body = answer.body;
  *response = std::move(r);
  return {};
}

std::shared_ptr<apiclient::APIClientImpl> NewClient(std::shared_ptr<AnswerServer> server) {
  std::shared_ptr<apiclient::APIClientImpl> client;
  util::Error err = apiclient::New("Quarmond SCA API", std::string("https://") + kServerHost + "/",
                                   {apiclient::WithHTTPClient(server)}, &client);
  Check(!err, "the client is made", err.message());
  return client;
}

}  // namespace fuzz
