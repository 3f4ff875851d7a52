// The sequential libcurl transport. One easy handle per client: curl keeps
// the handle's connections and TLS sessions alive between transfers, so a
// run of sequential requests to one server makes one connection and one
// handshake. Before each request the handle's options are reset
// (connections and the session cache survive a reset) and set again from
// scratch, so nothing carries over from one request to the next.
#include <mutex>

#include <curl/curl.h>

#include "apiclient/curl_exchange.h"
#include "apiclient/transport.h"

namespace apiclient {
namespace {

class CurlTransport : public HTTPTransport {
 public:
  explicit CurlTransport(const TransportOptions& options) : options_(options) {
    InitCurlOnce();
    handle_ = curl_easy_init();
  }
  ~CurlTransport() override {
    if (handle_ != nullptr) curl_easy_cleanup(handle_);
  }

  util::Error Do(const HTTPRequest& req, HTTPResponsePtr* response) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (handle_ == nullptr) return util::Error::New("cannot create an HTTP client handle");
    curl_easy_reset(handle_);
    CurlExchange exchange(req, options_);
    if (util::Error err = exchange.Configure(handle_)) {
      curl_easy_reset(handle_);
      return err;
    }
    return exchange.Finish(handle_, curl_easy_perform(handle_), response);
  }

 private:
  const TransportOptions options_;
  std::mutex mu_;
  CURL* handle_ = nullptr;
};

}  // namespace

std::shared_ptr<HTTPTransport> NewSequentialTransport(const TransportOptions& options) {
  return std::make_shared<CurlTransport>(options);
}

}  // namespace apiclient
