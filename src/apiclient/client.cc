// DoReq: build and check the request (request.cc), send it under the retry
// strategy, then judge the status and decode the body by its media type
// into the result or failure target.
#include "apiclient/client.h"

#include <cctype>
#include <thread>

#include "apiclient/codecs.h"
#include "apiclient/media_type.h"
#include "apiclient/request.h"
#include "log/logger.h"
#include "util/format.h"
#include "util/strings.h"

namespace apiclient {
namespace {

// Decodes `body` by `media_type` into `target`.
util::Error decodeResp(const std::string& media_type, std::string_view body, const Target& target) {
  const auto& decoders = responseDecoders();
  auto it = decoders.find(media_type);
  if (it == decoders.end()) return util::Errorf("Decoder not found for response content type %s", media_type);
  return it->second->Decode(body, target);
}

}  // namespace

std::string Response::HeaderValue(std::string_view name) const {
  for (const auto& [k, v] : Header)
    if (util::EqualFoldAscii(k, name)) return v;
  return "";
}

Option WithRetryPolicy(std::shared_ptr<RetryStrategy> policy) {
  return [policy](APIClient& c) { c.RetryPolicy = policy; };
}

Option WithHTTPClient(std::shared_ptr<HTTPTransport> client) {
  return [client](APIClient& c) { c.HTTPClient = client; };
}

util::Error New(const std::string& service, const std::string& base_url,
                const std::vector<Option>& options, std::shared_ptr<APIClientImpl>* out) {
  URL base;
  if (util::Error err = ParseURL(base_url, &base)) {
    // The parse error quotes the text too; neither shows its user info.
    std::string shown = RedactUserInfo(base_url);
    std::string reason = err.message();
    for (size_t at = 0; !base_url.empty() && (at = reason.find(base_url, at)) != std::string::npos;
         at += shown.size()) {
      reason.replace(at, base_url.size(), shown);
    }
    return util::Wrapf(util::Error::New(reason), "Provided base URL %v is not valid", shown);
  }
  auto client = std::make_shared<APIClient>();
  client->Service = service;
  client->BaseURL = std::move(base);
  client->HTTPClient = DefaultHTTPClient();
  client->RetryPolicy = std::make_shared<NeverRetryPolicy>();
  for (const Option& option : options) {
    if (option) option(*client);
  }
  *out = std::move(client);
  return {};
}

util::Error APIClient::DoReq(const RequestMeta& req, const Target& result, const Target& failure,
                             ResponsePtr* response) {
  if (response) response->reset();

  BuiltRequest built;
  if (util::Error err = buildRequest(BaseURL, req, &built)) return err;

  HTTPRequest http;
  http.Method = built.Method;
  http.URL = built.Target.WireString();
  // Only user info makes the shown form differ from the sent one; without
  // it the transport shows the URL itself.
  if (built.Target.HasUser) http.DisplayURL = built.Target.Redacted();
  http.Header = std::move(built.Header);

  // The body: encoded into memory (so a retry sends the same bytes), or
  // the caller's stream as it is.
  std::shared_ptr<MemoryStream> encoded;
  ByteStream* body = nullptr;
  if (req.BodyContent) {
    if (!req.DisableEncoding) {
      std::string bytes;
      if (util::Error err = encodeReqBody(req, &bytes)) return err;
      encoded = std::make_shared<MemoryStream>(std::move(bytes));
      body = encoded.get();
    } else {
      body = req.BodyContent->stream();
      if (body == nullptr)
        return util::Errorf("%s: the body must be a byte stream when encoding is disabled", req.Description);
    }
  }
  http.Body = body;

  if (!HTTPClient) return util::Error::New("no HTTP client configured");
  util::Duration delay = util::Duration::zero();
  int attempt = 0;
  ResponsePtr resp;
  util::Error transport;
  while (true) {
    resp.reset();
    http.ContentLength = body ? body->Remaining() : std::nullopt;
    transport = HTTPClient->Do(http, &resp);
    if (!RetryPolicy) break;
    auto [again, next] = RetryPolicy->Retry(&delay, attempt, resp.get(), transport);
    delay = next;
    if (!again) break;
    logging::Infof("Request to %v service failed", Service);
    logging::Infof("Retrying request in %v", delay);
    if (delay > util::Duration::zero()) std::this_thread::sleep_for(delay);
    if (body != nullptr) {
      if (!body->Seekable())
        return util::Error::New("Request body must be seekable in order for request to be retryable");
      if (util::Error err = body->SeekStart()) return err;
    }
    ++attempt;
  }

  if (response) *response = resp;
  if (transport) return transport;
  if (!resp) return util::Errorf("%s: no response received", req.Description);

  if (resp->StatusCode == 204) return {};
  std::string content_type = resp->HeaderValue("Content-Type");
  if (!result.present())
    return util::Errorf("%s: the result argument must be a pointer to an interface", req.Description);

  util::Error status_err;
  const Target* target = &result;
  if (resp->StatusCode < 200 || resp->StatusCode > 299) {
    status_err = util::Errorf("%s: received unexpected response status code '%v' from %v",
                              req.Description, resp->Status, Service);
    target = &failure;
  }

  std::string media_type;
  if (util::Error err = ParseMediaType(content_type, &media_type)) {
    if (status_err) return status_err;
    return util::Wrapf(err, "%s: error parsing Content-Type header in response", req.Description);
  }
  if (undecodedMediaTypes().count(media_type) > 0 || resp->ContentLength == int64_t{0}) return status_err;

  if (util::Error err = decodeResp(media_type, resp->Body, *target)) {
    if (status_err) {
      logging::Warn(err.message());
      return status_err;
    }
    return util::Wrapf(err, "%v: error decoding data for response", req.Description);
  }
  return status_err;
}

}  // namespace apiclient
