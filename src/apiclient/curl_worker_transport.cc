// The threaded concurrent libcurl transport: the transfers (TLS, HTTP,
// decompression, and the building of each response) run on a few transfer
// threads (curl_worker.h), each with its own multi handle, while the
// caller's thread keeps what the caller sees: which exchanges finished,
// their responses and errors. Those change only inside Step, Take and Do,
// which move over what the threads finished, as with the single-thread
// transport, so a caller that takes answers in its own order sees the same
// thing with either.
//
// Beside the transfer threads the caller's thread has a loop of its own (an
// inline CurlWorker, run inside Step), which also wakes when a thread hands
// over results. Where an exchange runs: the first exchange to an origin
// goes alone, on the caller's loop, and the others to that origin wait for
// its answer (one that fails without an answer leaves the question to the
// next). Then:
// - when it came over HTTP/2, every exchange to the origin runs on the
//   caller's loop as a stream of its one connection (libcurl cannot share
//   a connection between multi handles on several threads), as with the
//   single-thread transport;
// - over HTTP/1.1 (one exchange per connection), from a server whose
//   answers come slowly enough for one thread to carry them all
//   (SpreadOverThreads in transfer_threads.h, by the fastest round trip
//   seen), every exchange runs on the caller's loop too, which may keep all
//   Parallel connections: an answer then costs one wakeup, of the caller's
//   thread, where on a transfer thread it would wake that thread and then
//   the caller's, for the same work;
// - over HTTP/1.1 from a near server, on the transfer thread with the
//   fewest in flight; each keeps at most its cap of the Parallel
//   connections (the caps add up to Parallel, the caller's loop keeping as
//   many as it opened before), and an exchange for which every thread and
//   the caller's loop are at their caps waits here until one finishes.
//
// The threads share a cache of TLS sessions (and of host names) through a
// share handle with a lock per kind of data: a connection opened on any
// thread resumes the session of one opened before, on any thread, so a
// burst of new connections costs the server and the client no full
// handshakes, and their setup is spread over the threads.
//
// The request trace is written here, on the caller's thread, as the
// threads' results are taken over (a cancelled exchange's line with them).
//
// The budget of answers sent ahead is one for all threads (its counts are
// atomic); an answer held here keeps its bytes in it until taken.
#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "apiclient/answer_budget.h"
#include "apiclient/curl_exchange.h"
#include "apiclient/curl_worker.h"
#include "apiclient/finished_ahead.h"
#include "apiclient/transfer_threads.h"
#include "apiclient/transport.h"

namespace apiclient {
namespace {

using Clock = std::chrono::steady_clock;

// The scheme and authority of a URL, in lower case: "https://host:port".
std::string OriginOf(std::string_view url) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string origin(url.substr(0, end));
  for (char& c : origin) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return origin;
}

// The caches the threads share, each kind of data under its own lock.
class SharedCaches {
 public:
  SharedCaches() {
    share_ = curl_share_init();
    if (share_ == nullptr) return;
    bool ok = curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Lock) == CURLSHE_OK &&
              curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Unlock) == CURLSHE_OK &&
              curl_share_setopt(share_, CURLSHOPT_USERDATA, this) == CURLSHE_OK;
    // A libcurl that cannot share sessions (one built without TLS) leaves
    // each handle with its own cache, as without the share.
    ok = ok && curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
    if (ok) curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    if (!ok) {
      curl_share_cleanup(share_);
      share_ = nullptr;
    }
  }
  // Every handle has left the share by then (the threads cleaned theirs up).
  ~SharedCaches() {
    if (share_ != nullptr) curl_share_cleanup(share_);
  }
  SharedCaches(const SharedCaches&) = delete;
  SharedCaches& operator=(const SharedCaches&) = delete;

  CURLSH* get() const { return share_; }

 private:
  static void Lock(CURL* /*handle*/, curl_lock_data data, curl_lock_access /*access*/, void* user) {
    static_cast<SharedCaches*>(user)->locks_[Index(data)].lock();
  }
  static void Unlock(CURL* /*handle*/, curl_lock_data data, void* user) {
    static_cast<SharedCaches*>(user)->locks_[Index(data)].unlock();
  }
  static size_t Index(curl_lock_data data) {
    auto i = static_cast<size_t>(data);
    return i < CURL_LOCK_DATA_LAST ? i : 0;
  }

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

class CurlWorkerTransport : public ConcurrentTransport {
 public:
  CurlWorkerTransport(const TransportOptions& options, int threads)
      : options_(options),
        parallel_(std::max(options.Parallel, threads)),
        budget_(options.AheadBudgetBytes) {
    InitCurlOnce();
    // The caller's loop may carry every exchange of a distant server.
    caps_.push_back(0);
    in_flight_.push_back(0);
    workers_.push_back(std::make_unique<CurlWorker>(options_, caches_.get(), parallel_, &done_,
                                                    CurlWorker::Mode::kInline));
    for (int i = 0; i < threads; ++i) {
      const int share = parallel_ / threads + (i < parallel_ % threads ? 1 : 0);
      caps_.push_back(share);
      in_flight_.push_back(0);
      workers_.push_back(std::make_unique<CurlWorker>(options_, caches_.get(), share, &done_));
    }
  }

  ~CurlWorkerTransport() override {
    // The threads end (and free what they still run) before the records,
    // the budget and the options they point at.
    workers_.clear();
  }

  CurlWorkerTransport(const CurlWorkerTransport&) = delete;
  CurlWorkerTransport& operator=(const CurlWorkerTransport&) = delete;

  util::Error Do(const HTTPRequest& req, HTTPResponsePtr* response) override {
    // The request outlives the exchange: Take waits for it.
    Exchange id = Open(std::shared_ptr<const HTTPRequest>(std::shared_ptr<void>(), &req), false);
    return Take(id, response);
  }

  Exchange Start(std::shared_ptr<const HTTPRequest> req) override {
    return Open(std::move(req), true);
  }

  bool Finished(Exchange id) const override {
    auto it = records_.find(id);
    return it == records_.end() || it->second.done;
  }

  const HTTPResponse* Peek(Exchange id) const override {
    auto it = records_.find(id);
    if (it == records_.end() || !it->second.done) return nullptr;
    return it->second.response.get();
  }

  util::Error PeekError(Exchange id) const override {
    auto it = records_.find(id);
    if (it == records_.end() || !it->second.done) return {};
    return it->second.error;
  }

  // What the threads finished before the call is always taken, even with
  // no wait; then the wait (in the caller's loop, which a thread's results
  // end) is for one more to finish, here or on a thread.
  void Step(util::Duration max_wait) override {
    const Clock::time_point deadline = Clock::now() + max_wait;
    const uint64_t before = finished_;
    std::vector<WorkerResult> results;
    CurlWorker& own = *workers_[0];
    while (true) {
      if (done_.Take(&results)) Absorb(&results);
      if (finished_ != before) return;
      const Clock::time_point now = Clock::now();
      if (now >= deadline && own.Idle()) return;
      // Without the queue's eventfd only a short wait notices the threads.
      own.Round(done_.wake_fd() >= 0 ? deadline : std::min(deadline, now + kUnwokenRound),
                &results);
      Absorb(&results);
      if (done_.Take(&results)) Absorb(&results);
      if (finished_ != before || Clock::now() >= deadline) return;
    }
  }

  util::Duration SilenceLimit() const override { return apiclient::SilenceLimit(options_); }

  // The exchanges started ahead that finished since the last call, in the
  // order they finished here; one taken or cancelled meanwhile is left out.
  void TakeFinished(std::vector<Exchange>* finished) override { finished_ahead_.MoveTo(finished); }

  util::Error Take(Exchange id, HTTPResponsePtr* response) override {
    auto it = records_.find(id);
    if (it == records_.end()) return util::Error::New("no such HTTP exchange");
    while (!it->second.done) {
      Step(std::chrono::seconds(1));
      it = records_.find(id);
    }
    util::Error err = it->second.error;
    if (!err) *response = std::move(it->second.response);
    Forget(it);
    budget_.Consumed();
    return err;
  }

  void Cancel(Exchange id) override {
    auto it = records_.find(id);
    if (it == records_.end()) return;
    Record& r = it->second;
    if (!r.done && r.worker >= 0) {
      workers_[static_cast<size_t>(r.worker)]->Cancel(id);
      --in_flight_[static_cast<size_t>(r.worker)];
      if (r.probe) origins_[r.origin].route = Route::kUnknown;
    }
    Forget(it);
    Dispatch();
  }

  void Claim(Exchange id) override {
    auto it = records_.find(id);
    if (it == records_.end()) return;
    Record& r = it->second;
    r.claimed = true;
    if (r.exchange != nullptr) {
      r.exchange->LeaveBudget();
    } else if (r.worker >= 0) {
      workers_[static_cast<size_t>(r.worker)]->Claim(id);
    }
  }

  bool BudgetFull() const override { return budget_.Full(); }
  int64_t BudgetBytes() const override { return budget_.limit(); }

  int Parallel() const override { return options_.Parallel; }

 private:
  static constexpr std::chrono::milliseconds kUnwokenRound{1};
  static constexpr int kOwn = 0;  // the caller's loop, in workers_

  enum class Route {
    kUnknown,    // nothing known yet: the next exchange asks
    kAsking,     // one exchange is on its way; the others wait for it
    kSpread,     // HTTP/1.1: over the transfer threads
    kFar,        // HTTP/1.1 from afar: on the caller's loop
    kOneThread,  // HTTP/2: streams of one connection, on the caller's loop
  };
  struct Origin {
    Route route = Route::kUnknown;
    // The fastest round trip of an answer from it.
    std::optional<std::chrono::microseconds> fastest;
    // The most in flight on the caller's loop while far: the connections
    // it keeps there (at least the probe's).
    int far_peak = 1;
  };

  struct Record {
    std::shared_ptr<const HTTPRequest> req;
    std::unique_ptr<CurlExchange> exchange;  // once finished
    std::string origin;
    int worker = -1;  // -1: waiting here
    bool ahead = false;
    bool probe = false;
    bool claimed = false;
    bool done = false;
    util::Error error;
    HTTPResponsePtr response;
  };
  using Records = std::unordered_map<Exchange, Record>;

  Exchange Open(std::shared_ptr<const HTTPRequest> req, bool ahead) {
    Exchange id = next_id_++;
    Record& r = records_[id];
    r.origin = OriginOf(req->URL);
    r.req = std::move(req);
    r.ahead = ahead;
    waiting_.push_back(id);
    Dispatch();
    return id;
  }

  // Sends the waiting exchanges that may go now to their threads, in the
  // order they were started.
  void Dispatch() {
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      auto rec = records_.find(*it);
      if (rec == records_.end()) {
        it = waiting_.erase(it);
        continue;
      }
      int worker = Choose(rec->second);
      if (worker < 0) {
        ++it;
        continue;
      }
      Record& r = rec->second;
      r.worker = worker;
      ++in_flight_[static_cast<size_t>(worker)];
      Origin& origin = origins_[r.origin];
      const bool pipewait = origin.route != Route::kSpread && origin.route != Route::kFar;
      if (origin.route == Route::kFar) {
        origin.far_peak = std::max(origin.far_peak, in_flight_[kOwn]);
      }
      workers_[static_cast<size_t>(worker)]->Start(
          *it, r.req, r.ahead && !r.claimed ? &budget_ : nullptr, pipewait);
      it = waiting_.erase(it);
    }
  }

  // The thread for the exchange now, or -1 when it waits.
  int Choose(Record& r) {
    Route& route = origins_[r.origin].route;
    switch (route) {
      case Route::kOneThread:
        return kOwn;
      case Route::kFar: {
        // At most Parallel in flight, as when spread.
        int in_flight = 0;
        for (int n : in_flight_) in_flight += n;
        return in_flight < parallel_ ? kOwn : -1;
      }
      case Route::kAsking:
        return -1;
      case Route::kUnknown:
        route = Route::kAsking;
        r.probe = true;
        return kOwn;
      case Route::kSpread:
        break;
    }
    // A transfer thread with room, the fewest in flight first; the
    // caller's loop when every thread is at its cap, or when none has
    // anything in flight: a lone exchange then reuses the connection the
    // probe left there and needs no handover.
    int best = -1;
    bool threads_idle = true;
    for (size_t i = 1; i < workers_.size(); ++i) {
      threads_idle = threads_idle && in_flight_[i] == 0;
      if (in_flight_[i] >= caps_[i]) continue;
      if (best < 0 || in_flight_[i] < in_flight_[static_cast<size_t>(best)])
        best = static_cast<int>(i);
    }
    const bool own_room = in_flight_[kOwn] < caps_[kOwn];
    if (own_room && (best < 0 || threads_idle)) best = kOwn;
    return best;
  }

  // Takes over what the threads finished.
  void Absorb(std::vector<WorkerResult>* results) {
    for (WorkerResult& res : *results) {
      for (const std::string& line : res.trace) options_.Trace(line);
      auto it = records_.find(res.id);
      if (it == records_.end()) continue;  // cancelled: dropped with its answer
      Record& r = it->second;
      --in_flight_[static_cast<size_t>(r.worker)];
      Learn(r, res);
      r.exchange = std::move(res.exchange);
      if (r.claimed && r.exchange != nullptr) r.exchange->LeaveBudget();
      r.error = std::move(res.error);
      r.response = std::move(res.response);
      r.done = true;
      ++finished_;
      if (r.ahead) finished_ahead_.Add(res.id);
    }
    results->clear();
    Dispatch();
  }

  // What an exchange's result tells of its origin: the protocol its probe
  // found, and for HTTP/1.1 whether the answers come fast enough to spread.
  // An origin is far until an answer shows it near; once spread it stays
  // so, and so does one far whose loop kept more connections than a
  // thread's share: each connection kept there is taken from the threads'
  // caps, so the origin keeps to Parallel connections in all.
  void Learn(Record& r, const WorkerResult& res) {
    Origin& origin = origins_[r.origin];
    if (r.probe) {
      r.probe = false;
      if (res.response == nullptr) {
        origin.route = Route::kUnknown;
        return;
      }
      origin.route = res.multiplexed ? Route::kOneThread : Route::kFar;
    }
    if (origin.route != Route::kFar || !res.round_trip) return;
    if (!origin.fastest || *res.round_trip < *origin.fastest) origin.fastest = res.round_trip;
    if (SpreadOverThreads(parallel_, *origin.fastest) && origin.far_peak <= caps_[1]) {
      origin.route = Route::kSpread;
      MoveCapsToOwnLoop(origin.far_peak);
    }
  }

  // Takes `kept` of the transfer threads' caps, each from the largest,
  // for the caller's loop.
  void MoveCapsToOwnLoop(int kept) {
    for (int i = 0; i < kept; ++i) {
      auto largest = std::max_element(caps_.begin() + 1, caps_.end());
      if (*largest == 0) return;
      --*largest;
      ++caps_[kOwn];
    }
  }

  void Forget(Records::iterator it) {
    Record& r = it->second;
    if (r.worker < 0) std::erase(waiting_, it->first);
    if (r.ahead && r.done) finished_ahead_.Remove(it->first);
    records_.erase(it);
  }

  const TransportOptions options_;
  const int parallel_;   // the exchanges in flight at most, at least one per thread
  AnswerBudget budget_;  // outlives the threads and the records
  SharedCaches caches_;  // outlives the threads' handles
  ResultQueue done_;     // outlives the threads, which push into it
  Records records_;
  std::unordered_map<std::string, Origin> origins_;
  std::deque<Exchange> waiting_;
  // The most in flight on each worker for a spread origin (the caller's
  // loop first), adding up to parallel_; and what each has in flight.
  std::vector<int> caps_;
  std::vector<int> in_flight_;
  FinishedAhead finished_ahead_;
  Exchange next_id_ = 1;
  uint64_t finished_ = 0;
  // The caller's loop (kOwn), then the transfer threads; last: ends first.
  std::vector<std::unique_ptr<CurlWorker>> workers_;
};

}  // namespace

std::shared_ptr<HTTPTransport> NewThreadedTransport(const TransportOptions& options, int threads) {
  return std::make_shared<CurlWorkerTransport>(options, threads);
}

}  // namespace apiclient
