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
//
// The transfers are driven by events (curl_event_loop.h): a wakeup hands
// libcurl only the sockets that are ready, or its timer when that is due. A
// finished transfer is found from its easy handle, which points at it.
//
// The handles share one cache of TLS sessions: when a burst of exchanges
// opens many connections to a server at once (over HTTP/1.1, one per
// exchange in flight), each resumes the session of a connection made
// before instead of a full handshake, which saves both sides the
// certificate and its signature and the client its checks of the chain.
// libcurl resumes a session only for the host, port and TLS settings it was
// made with.
#include <algorithm>
#include <chrono>
#include <memory>
#include <unordered_map>
#include <vector>

#include <curl/curl.h>

#include "apiclient/curl_event_loop.h"
#include "apiclient/curl_exchange.h"
#include "apiclient/finished_ahead.h"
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
    if (loop_.setup_error()) {
      setup_error_ = loop_.setup_error();
      return;
    }
    multi_ = curl_multi_init();
    if (multi_ == nullptr) {
      setup_error_ = util::Error::New("cannot create an HTTP client handle");
      return;
    }
    setup_error_ = SetMultiOptions();
    ShareSessions();
  }

  ~CurlMultiTransport() override {
    for (auto& [id, t] : transfers_) {
      if (t.in_multi) curl_multi_remove_handle(multi_, t.handle);
      curl_easy_cleanup(t.handle);
    }
    for (CURL* h : idle_) curl_easy_cleanup(h);
    // The multi handle still tells the socket callback about the sockets it
    // closes: the event loop (a member) outlives it.
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    // Every handle has left the share by now (cleaned up or reset).
    if (share_ != nullptr) curl_share_cleanup(share_);
  }

  CurlMultiTransport(const CurlMultiTransport&) = delete;
  CurlMultiTransport& operator=(const CurlMultiTransport&) = delete;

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
  int64_t BudgetBytes() const override { return budget_.limit(); }

  bool Finished(Exchange id) const override {
    auto it = transfers_.find(id);
    return it == transfers_.end() || it->second.done;
  }

  const HTTPResponse* Peek(Exchange id) const override {
    auto it = transfers_.find(id);
    if (it == transfers_.end() || !it->second.done) return nullptr;
    return it->second.response.get();
  }

  // Each round waits for a ready socket or libcurl's timer, whichever comes
  // first, but not past the deadline; a round runs even when max_wait is
  // zero, so Step(0) still takes what is ready.
  void Step(util::Duration max_wait) override {
    const Clock::time_point deadline = Clock::now() + max_wait;
    const uint64_t before = finished_;
    while (true) {
      loop_.Wait(loop_.WaitMillis(deadline));
      loop_.RunTimerIfDue();
      loop_.ForEachFinished([this](CURL* /*handle*/, CURLcode rc, void* owner) {
        FinishTransfer(*static_cast<Transfer*>(owner), rc);
      });
      if (finished_ != before || Clock::now() >= deadline) return;
    }
  }

  util::Duration SilenceLimit() const override { return apiclient::SilenceLimit(options_); }

  void TakeFinished(std::vector<Exchange>* finished) override { finished_ahead_.MoveTo(finished); }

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
    Exchange id = 0;
    bool ahead = false;  // started with Start: named by TakeFinished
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
    t.id = id;
    t.ahead = budget != nullptr;
    t.req = std::move(req);
    t.exchange = std::make_unique<CurlExchange>(*t.req, options_, budget);
    if (util::Error err = Launch(t)) {
      t.done = true;
      t.error = err;
      ++finished_;
      if (t.ahead) finished_ahead_.Add(id);
    }
    return id;
  }

  template <class T>
  util::Error SetMultiOption(CURLMoption option, T value) {
    CURLMcode rc = curl_multi_setopt(multi_, option, value);
    if (rc == CURLM_OK) return {};
    return util::Errorf("cannot set HTTP client option %d: %s", static_cast<int>(option),
                        curl_multi_strerror(rc));
  }

  util::Error SetMultiOptions() {
    const long parallel = options_.Parallel;
    for (auto [option, value] : {std::pair{CURLMOPT_PIPELINING, long{CURLPIPE_MULTIPLEX}},
                                 std::pair{CURLMOPT_MAX_HOST_CONNECTIONS, parallel},
                                 std::pair{CURLMOPT_MAXCONNECTS, parallel}}) {
      if (util::Error err = SetMultiOption(option, value)) return err;
    }
    return loop_.Attach(multi_);
  }

  // Everything runs on one thread, so the share needs no lock functions. A
  // libcurl that cannot share sessions (one built without TLS) leaves each
  // handle with its own cache, as without the share.
  void ShareSessions() {
    share_ = curl_share_init();
    if (share_ == nullptr) return;
    if (curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
      curl_share_cleanup(share_);
      share_ = nullptr;
    }
  }

  // Gives the exchange a handle, sets it up and adds it to the multi handle.
  util::Error Launch(Transfer& t) {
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
    if (share_ != nullptr) {
      // Set with the exchange's other options (a handle joins its share
      // once, however often this is set).
      if (CURLcode rc = curl_easy_setopt(t.handle, CURLOPT_SHARE, share_); rc != CURLE_OK) {
        return util::Errorf("cannot set HTTP client option %d: %s", static_cast<int>(CURLOPT_SHARE),
                            curl_easy_strerror(rc));
      }
    }
    // The handle points at its transfer (until the reset that ends the
    // exchange): that is how a finished handle finds what it belongs to.
    // Transfers live in the map's nodes, which never move.
    if (CURLcode rc = curl_easy_setopt(t.handle, CURLOPT_PRIVATE, &t); rc != CURLE_OK) {
      return util::Errorf("cannot set HTTP client option %d: %s", static_cast<int>(CURLOPT_PRIVATE),
                          curl_easy_strerror(rc));
    }
    CURLMcode rc = curl_multi_add_handle(multi_, t.handle);
    if (rc != CURLM_OK) {
      return util::Errorf("cannot start the HTTP exchange: %s", curl_multi_strerror(rc));
    }
    t.in_multi = true;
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

  void FinishTransfer(Transfer& t, CURLcode rc) {
    curl_multi_remove_handle(multi_, t.handle);
    t.in_multi = false;
    t.error = t.exchange->Finish(t.handle, rc, &t.response);
    t.done = true;
    ++finished_;
    if (t.ahead) finished_ahead_.Add(t.id);
    // An answer may be held long after its transfer ended (guidance waits
    // for the whole listing); its handle (reset by Finish), with libcurl's
    // buffers, serves the next transfer meanwhile.
    idle_.push_back(t.handle);
    t.handle = nullptr;
  }

  // Forgets the exchange; its handle goes back to the idle ones (a handle
  // taken out in mid-transfer closes that transfer's stream or connection).
  void Release(std::unordered_map<Exchange, Transfer>::iterator it) {
    Transfer& t = it->second;
    if (t.ahead && t.done) finished_ahead_.Remove(t.id);
    if (t.handle != nullptr) {
      if (t.in_multi) {
        t.exchange->TraceCancelled(t.handle);
        curl_multi_remove_handle(multi_, t.handle);
      }
      curl_easy_reset(t.handle);
      idle_.push_back(t.handle);
    }
    transfers_.erase(it);
  }

  const TransportOptions options_;
  AnswerBudget budget_;  // outlives the transfers, whose exchanges point at it
  CurlEventLoop loop_;   // outlives the multi handle, which calls into it
  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;  // TLS sessions, for every handle
  util::Error setup_error_;
  std::unordered_map<Exchange, Transfer> transfers_;
  std::vector<CURL*> idle_;
  Exchange next_id_ = 1;
  uint64_t finished_ = 0;
  FinishedAhead finished_ahead_;
};

}  // namespace

std::shared_ptr<HTTPTransport> NewConcurrentTransport(const TransportOptions& options) {
  return std::make_shared<CurlMultiTransport>(options);
}

}  // namespace apiclient
