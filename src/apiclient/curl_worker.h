// One transfer thread of the threaded libcurl transport: its own multi
// handle, easy handles and event loop (curl_event_loop.h, with an eventfd
// that wakes it for new work), fed through a locked
// queue of commands and handing what finished to a ResultQueue. Its libcurl
// handles are used by its own thread alone; what the threads share goes
// through the share handle given to them (TLS sessions and the host name
// cache, with locks).
//
// A worker made Inline has no thread: the caller's thread runs its loop in
// Round, its commands take effect at once, and its wait also ends when the
// ResultQueue's eventfd is signalled, so one wait on the caller's thread
// covers its own transfers and what the threads hand over.
//
// A finished exchange leaves the thread whole: its CurlExchange (which
// still holds its answer's bytes in the budget of answers sent ahead) goes
// with the response to the caller's thread, which frees it when the answer
// is taken or cancelled.
#ifndef QSR_APICLIENT_CURL_WORKER_H_
#define QSR_APICLIENT_CURL_WORKER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <curl/curl.h>

#include "apiclient/answer_budget.h"
#include "apiclient/curl_event_loop.h"
#include "apiclient/curl_exchange.h"
#include "apiclient/transport.h"
#include "util/error.h"

namespace apiclient {

// What an exchange came to on a transfer thread.
struct WorkerResult {
  ConcurrentTransport::Exchange id = 0;
  util::Error error;
  HTTPResponsePtr response;
  std::unique_ptr<CurlExchange> exchange;
  bool multiplexed = false;  // its connection carried HTTP/2 (or later)
  // From the request sent to the answer's first byte; none without an
  // answer.
  std::optional<std::chrono::microseconds> round_trip;
  // The request trace's lines of exchanges that ended on the thread, for
  // the caller's thread to write (a result with id 0 carries only these).
  std::vector<std::string> trace;
};

// The finished exchanges of every transfer thread, for the caller's thread,
// which waits for them on an eventfd (wake_fd, in its own event loop's
// set): a push signals it once until the results are taken, so a batch of
// answers costs one wakeup.
class ResultQueue {
 public:
  ResultQueue();
  ~ResultQueue();
  ResultQueue(const ResultQueue&) = delete;
  ResultQueue& operator=(const ResultQueue&) = delete;

  // Readable once results wait; -1 when it could not be made (the caller
  // then has to look again now and then).
  int wake_fd() const { return wake_; }
  // Appends the results (leaving `results` empty) and signals the eventfd
  // unless it is signalled already.
  void Push(std::vector<WorkerResult>* results);
  // Moves every result out into `out`, without waiting; false when there
  // was none.
  bool Take(std::vector<WorkerResult>* out);

 private:
  int wake_ = -1;
  std::mutex mu_;
  std::vector<WorkerResult> results_;
  bool signalled_ = false;  // under mu_: a write not yet followed by a Take
};

class CurlWorker {
 public:
  using Exchange = ConcurrentTransport::Exchange;

  enum class Mode {
    kThread,  // on a thread of its own
    kInline,  // on the caller's thread, in Round
  };

  // `share` (may be null) and `done` must outlive the worker; the request
  // trace of `options` is not called here: its lines go with the results;
  // `max_connections` bounds the connections it keeps to one host.
  CurlWorker(const TransportOptions& options, CURLSH* share, long max_connections,
             ResultQueue* done, Mode mode = Mode::kThread);
  // Stops the thread and ends what is in flight (no result for it).
  ~CurlWorker();
  CurlWorker(const CurlWorker&) = delete;
  CurlWorker& operator=(const CurlWorker&) = delete;

  // Starts the exchange; `budget`, when given, is that of answers sent
  // ahead. `pipewait`: wait for a connection being set up to learn whether
  // it carries several exchanges at once rather than open another.
  void Start(Exchange id, std::shared_ptr<const HTTPRequest> req, AnswerBudget* budget,
             bool pipewait);
  // Ends the exchange if it is still running; it gives no result.
  void Cancel(Exchange id);
  // Takes the running exchange out of the budget of answers sent ahead.
  void Claim(Exchange id);

  // Inline only, on the caller's thread: waits until `deadline` (at once
  // when it has passed) for a ready socket, libcurl's timer or a signal of
  // the ResultQueue, lets libcurl act, and appends what finished here.
  void Round(std::chrono::steady_clock::time_point deadline, std::vector<WorkerResult>* out);
  // Inline only: nothing running and nothing finished to hand over.
  bool Idle() const { return jobs_.empty() && inline_finished_.empty(); }

 private:
  enum class Kind { kStart, kCancel, kClaim };
  struct Command {
    Kind kind;
    Exchange id;
    std::shared_ptr<const HTTPRequest> req{};
    AnswerBudget* budget = nullptr;
    bool pipewait = false;
  };
  struct Job {
    Exchange id = 0;
    std::shared_ptr<const HTTPRequest> req;
    std::unique_ptr<CurlExchange> exchange;
    CURL* handle = nullptr;
    bool in_multi = false;
  };
  void Post(Command c);
  void Run();
  void Apply(Command& c, std::vector<WorkerResult>* finished);
  void Drop(Exchange id, std::vector<WorkerResult>* finished);
  void Launch(Command& c, std::vector<WorkerResult>* finished);
  util::Error SetUp(Job& job, bool pipewait);
  util::Error SetMultiOptions(long max_connections);
  void HandleEvents();
  void CollectFinished(std::vector<WorkerResult>* finished);
  void Finished(CURL* handle, CURLcode rc, Job& job, std::vector<WorkerResult>* finished);

  // The transport's options, with a trace (when there is one) that keeps
  // the lines in trace_ for the results.
  TransportOptions options_;
  std::vector<std::string> trace_;
  CURLSH* const share_;
  ResultQueue* const done_;
  util::Error setup_error_;

  // The caller's side: commands and the stop mark, under mu_.
  std::mutex mu_;
  std::vector<Command> commands_;
  bool stop_ = false;
  std::condition_variable posted_;  // waited on only without an event set

  // The thread's own.
  CurlEventLoop loop_;  // outlives the multi handle, which calls into it
  int wake_ = -1;       // eventfd (inline: the ResultQueue's, not owned)
  CURLM* multi_ = nullptr;
  std::unordered_map<Exchange, Job> jobs_;
  std::vector<CURL*> idle_;
  const bool inline_;
  std::vector<WorkerResult> inline_finished_;  // inline: for the next Round

  std::thread thread_;  // last: started once the rest is set up (none inline)
};

}  // namespace apiclient

#endif  // QSR_APICLIENT_CURL_WORKER_H_
