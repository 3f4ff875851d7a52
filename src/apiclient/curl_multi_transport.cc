// The concurrent libcurl transport: one multi handle, one easy handle per
// exchange in flight (kept for reuse once the exchange ends). The multi
// handle owns the connections: over HTTPS it offers HTTP/2 and, when the
// server takes it, runs every exchange as a stream of one connection (an
// exchange started while the first connection is still being set up waits
// for it rather than opening another); over HTTP/1.1 it keeps at most
// Parallel connections. Everything runs on the calling thread: exchanges
// progress only inside Step, Take and Do. Exchanges started with Start
// (ahead) take their answers from one budget (answer_budget.h); those of
// Do, and claimed ones, are outside it.
#include <algorithm>
#include <chrono>
#include <memory>
#include <unordered_map>
#include <vector>

#include <curl/curl.h>

#include "apiclient/curl_exchange.h"
#include "apiclient/transport.h"
#include "util/format.h"

namespace apiclient {
namespace {

using Clock = std::chrono::steady_clock;

class CurlMultiTransport : public ConcurrentTransport {
 public:
  explicit CurlMultiTransport(const TransportOptions& options)
      : options_(options), budget_(options.AheadBudgetBytes) {
    InitCurlOnce();
    multi_ = curl_multi_init();
    if (multi_ == nullptr) {
      setup_error_ = util::Error::New("cannot create an HTTP client handle");
      return;
    }
    setup_error_ = SetMultiOptions();
  }

  ~CurlMultiTransport() override {
    for (auto& [id, t] : transfers_) {
      if (t.in_multi) curl_multi_remove_handle(multi_, t.handle);
      curl_easy_cleanup(t.handle);
    }
    for (CURL* h : idle_) curl_easy_cleanup(h);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
  }

  util::Error Do(const HTTPRequest& req, HTTPResponsePtr* response) override {
    // The request outlives the exchange: Take waits for it.
    Exchange id = Open(std::shared_ptr<const HTTPRequest>(std::shared_ptr<void>(), &req), nullptr);
    return Take(id, response);
  }

  Exchange Start(std::shared_ptr<const HTTPRequest> req) override {
    return Open(std::move(req), &budget_);
  }

  util::Error PeekError(Exchange id) const override {
    auto it = transfers_.find(id);
    if (it == transfers_.end() || !it->second.done) return {};
    return it->second.error;
  }

  void Claim(Exchange id) override {
    auto it = transfers_.find(id);
    if (it != transfers_.end()) it->second.exchange->LeaveBudget();
  }

  bool BudgetFull() const override { return budget_.Full(); }

  bool Finished(Exchange id) const override {
    auto it = transfers_.find(id);
    return it == transfers_.end() || it->second.done;
  }

  const HTTPResponse* Peek(Exchange id) const override {
    auto it = transfers_.find(id);
    if (it == transfers_.end() || !it->second.done) return nullptr;
    return it->second.response.get();
  }

  void Step(util::Duration max_wait) override {
    const Clock::time_point deadline = Clock::now() + max_wait;
    const uint64_t before = finished_;
    while (true) {
      int running = 0;
      curl_multi_perform(multi_, &running);
      CollectFinished();
      if (finished_ != before) return;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return;
      int ms = static_cast<int>(std::min<int64_t>(left.count(), 1000));
      curl_multi_poll(multi_, nullptr, 0, ms, nullptr);
    }
  }

  util::Error Take(Exchange id, HTTPResponsePtr* response) override {
    auto it = transfers_.find(id);
    if (it == transfers_.end()) return util::Error::New("no such HTTP exchange");
    while (!it->second.done) {
      Step(std::chrono::seconds(1));
      it = transfers_.find(id);
    }
    util::Error err = it->second.error;
    if (!err) *response = std::move(it->second.response);
    Release(it);
    budget_.Consumed();
    return err;
  }

  void Cancel(Exchange id) override {
    auto it = transfers_.find(id);
    if (it != transfers_.end()) Release(it);
  }

  int Parallel() const override { return options_.Parallel; }

 private:
  struct Transfer {
    std::shared_ptr<const HTTPRequest> req;
    std::unique_ptr<CurlExchange> exchange;
    CURL* handle = nullptr;
    bool in_multi = false;
    bool done = false;
    util::Error error;
    HTTPResponsePtr response;
  };

  // Starts an exchange; one started ahead takes its answer from `budget`.
  Exchange Open(std::shared_ptr<const HTTPRequest> req, AnswerBudget* budget) {
    Exchange id = next_id_++;
    Transfer& t = transfers_[id];
    t.req = std::move(req);
    t.exchange = std::make_unique<CurlExchange>(*t.req, options_, budget);
    if (util::Error err = Launch(id, t)) {
      t.done = true;
      t.error = err;
      ++finished_;
    }
    return id;
  }

  util::Error SetMultiOptions() {
    const long parallel = options_.Parallel;
    for (auto [option, value] : {std::pair{CURLMOPT_PIPELINING, long{CURLPIPE_MULTIPLEX}},
                                 std::pair{CURLMOPT_MAX_HOST_CONNECTIONS, parallel},
                                 std::pair{CURLMOPT_MAXCONNECTS, parallel}}) {
      CURLMcode rc = curl_multi_setopt(multi_, option, value);
      if (rc != CURLM_OK) {
        return util::Errorf("cannot set HTTP client option %d: %s", static_cast<int>(option),
                            curl_multi_strerror(rc));
      }
    }
    return {};
  }

  // Gives the exchange a handle, sets it up and adds it to the multi handle.
  util::Error Launch(Exchange id, Transfer& t) {
    if (setup_error_) return setup_error_;
    if (idle_.empty()) {
      t.handle = curl_easy_init();
      if (t.handle == nullptr) return util::Error::New("cannot create an HTTP client handle");
    } else {
      t.handle = idle_.back();
      idle_.pop_back();
    }
    if (util::Error err = t.exchange->Configure(t.handle)) return err;
    if (util::Error err = SetConcurrentOptions(t.handle)) return err;
    CURLMcode rc = curl_multi_add_handle(multi_, t.handle);
    if (rc != CURLM_OK) {
      return util::Errorf("cannot start the HTTP exchange: %s", curl_multi_strerror(rc));
    }
    t.in_multi = true;
    by_handle_[t.handle] = id;
    return {};
  }

  static util::Error SetConcurrentOptions(CURL* handle) {
    // HTTP/2 where TLS negotiates it (libcurl's default, stated here
    // because multiplexing depends on it); a libcurl built without HTTP/2
    // refuses the option and talks HTTP/1.1.
    CURLcode rc = curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_2TLS});
    if (rc != CURLE_OK && rc != CURLE_UNSUPPORTED_PROTOCOL) {
      return util::Errorf("cannot set HTTP client option %d: %s",
                          static_cast<int>(CURLOPT_HTTP_VERSION), curl_easy_strerror(rc));
    }
    rc = curl_easy_setopt(handle, CURLOPT_PIPEWAIT, 1L);
    if (rc != CURLE_OK) {
      return util::Errorf("cannot set HTTP client option %d: %s",
                          static_cast<int>(CURLOPT_PIPEWAIT), curl_easy_strerror(rc));
    }
    return {};
  }

  void CollectFinished() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto found = by_handle_.find(msg->easy_handle);
      if (found == by_handle_.end()) continue;
      Transfer& t = transfers_[found->second];
      by_handle_.erase(found);
      CURLcode rc = msg->data.result;
      curl_multi_remove_handle(multi_, t.handle);
      t.in_multi = false;
      t.error = t.exchange->Finish(t.handle, rc, &t.response);
      t.done = true;
      ++finished_;
    }
  }

  // Forgets the exchange; its handle goes back to the idle ones (a handle
  // taken out in mid-transfer closes that transfer's stream or connection).
  void Release(std::unordered_map<Exchange, Transfer>::iterator it) {
    Transfer& t = it->second;
    if (t.handle != nullptr) {
      if (t.in_multi) {
        curl_multi_remove_handle(multi_, t.handle);
        by_handle_.erase(t.handle);
      }
      curl_easy_reset(t.handle);
      idle_.push_back(t.handle);
    }
    transfers_.erase(it);
  }

  const TransportOptions options_;
  AnswerBudget budget_;  // outlives the transfers, whose exchanges point at it
  CURLM* multi_ = nullptr;
  util::Error setup_error_;
  std::unordered_map<Exchange, Transfer> transfers_;
  std::unordered_map<CURL*, Exchange> by_handle_;
  std::vector<CURL*> idle_;
  Exchange next_id_ = 1;
  uint64_t finished_ = 0;
};

}  // namespace

std::shared_ptr<HTTPTransport> NewConcurrentTransport(const TransportOptions& options) {
  return std::make_shared<CurlMultiTransport>(options);
}

}  // namespace apiclient
