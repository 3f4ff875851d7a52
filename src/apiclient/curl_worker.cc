#include "apiclient/curl_worker.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "util/format.h"

namespace apiclient {

namespace {

// Makes an eventfd readable (none: -1, nothing to do). A full counter only
// means a wakeup is pending already.
void Signal(int fd) {
  if (fd < 0) return;
  uint64_t one = 1;
  ssize_t ignored = write(fd, &one, sizeof one);
  (void)ignored;
}

}  // namespace

ResultQueue::ResultQueue() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ResultQueue::~ResultQueue() {
  if (wake_ >= 0) close(wake_);
}

void ResultQueue::Push(std::vector<WorkerResult>* results) {
  bool signal = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (WorkerResult& r : *results) results_.push_back(std::move(r));
    signal = !signalled_;
    signalled_ = true;
  }
  results->clear();
  if (signal) Signal(wake_);
}

// The eventfd may stay readable after the results are taken (the waiter's
// loop drains it when it next wakes): one spare wakeup, never a lost one,
// since a push after this take signals again.
bool ResultQueue::Take(std::vector<WorkerResult>* out) {
  std::lock_guard<std::mutex> lock(mu_);
  signalled_ = false;
  if (results_.empty()) return false;
  for (WorkerResult& r : results_) out->push_back(std::move(r));
  results_.clear();
  return true;
}

// Inline, a queue without an eventfd leaves the loop without a wakeup:
// its owner then waits in short rounds.
CurlWorker::CurlWorker(const TransportOptions& options, CURLSH* share, long max_connections,
                       ResultQueue* done, Mode mode)
    : options_(options), share_(share), done_(done), inline_(mode == Mode::kInline) {
  if (options_.Trace) {
    options_.Trace = [this](std::string_view line) { trace_.emplace_back(line); };
  }
  wake_ = inline_ ? done_->wake_fd() : eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  multi_ = curl_multi_init();
  if (loop_.setup_error()) {
    setup_error_ = loop_.setup_error();
  } else if (wake_ < 0 && !inline_) {
    setup_error_ = util::Errorf("cannot create an HTTP client event set: %s", std::strerror(errno));
  } else if (multi_ == nullptr) {
    setup_error_ = util::Error::New("cannot create an HTTP client handle");
  } else if (util::Error err = wake_ >= 0 ? loop_.Wakeable(wake_) : util::Error{}) {
    setup_error_ = err;
  } else {
    setup_error_ = SetMultiOptions(max_connections);
  }
  if (!inline_) thread_ = std::thread([this] { Run(); });
}

CurlWorker::~CurlWorker() {
  if (!inline_) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    posted_.notify_one();
    Signal(wake_);
    thread_.join();
  }
  // The thread has ended: what it owned is this thread's now.
  for (auto& [id, job] : jobs_) {
    if (job.in_multi) curl_multi_remove_handle(multi_, job.handle);
    curl_easy_cleanup(job.handle);
  }
  jobs_.clear();
  for (CURL* h : idle_) curl_easy_cleanup(h);
  // The multi handle tells the socket callback about the sockets it closes:
  // the event loop (a member) outlives it.
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  if (wake_ >= 0 && !inline_) close(wake_);
}

void CurlWorker::Start(Exchange id, std::shared_ptr<const HTTPRequest> req, AnswerBudget* budget,
                       bool pipewait) {
  Post(Command{Kind::kStart, id, std::move(req), budget, pipewait});
}

void CurlWorker::Cancel(Exchange id) { Post(Command{Kind::kCancel, id}); }

void CurlWorker::Claim(Exchange id) { Post(Command{Kind::kClaim, id}); }

// The thread drains every command at the top of each round, so it needs a
// wakeup only when the queue was empty: then it may be waiting. Inline, the
// caller's thread is this worker's: the command takes effect at once.
void CurlWorker::Post(Command c) {
  if (inline_) {
    Apply(c, &inline_finished_);
    return;
  }
  bool was_empty = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    was_empty = commands_.empty();
    commands_.push_back(std::move(c));
  }
  if (setup_error_) posted_.notify_one();
  if (was_empty) Signal(wake_);
}

// Each round applies the commands that came, waits for a ready socket, a
// wakeup or libcurl's timer, lets libcurl act, and hands on what finished.
void CurlWorker::Run() {
  std::vector<Command> batch;
  std::vector<WorkerResult> finished;
  while (true) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) return;
      batch.swap(commands_);
    }
    for (Command& c : batch) Apply(c, &finished);
    batch.clear();
    if (finished.empty()) HandleEvents();
    loop_.RunTimerIfDue();
    CollectFinished(&finished);
    if (!finished.empty()) done_->Push(&finished);
  }
}

void CurlWorker::Round(std::chrono::steady_clock::time_point deadline,
                       std::vector<WorkerResult>* out) {
  std::vector<WorkerResult>& finished = inline_finished_;
  if (setup_error_) {
    // Without an event set every exchange here failed at its start; a
    // short nap, as the threads' results cannot end it.
    if (finished.empty()) {
      std::this_thread::sleep_until(
          std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(1)));
    }
  } else {
    loop_.Wait(finished.empty() ? loop_.WaitMillis(deadline) : 0);
    loop_.RunTimerIfDue();
    CollectFinished(&finished);
  }
  for (WorkerResult& r : finished) out->push_back(std::move(r));
  finished.clear();
}

void CurlWorker::Apply(Command& c, std::vector<WorkerResult>* finished) {
  switch (c.kind) {
    case Kind::kStart:
      Launch(c, finished);
      return;
    case Kind::kCancel:
      Drop(c.id, finished);
      return;
    case Kind::kClaim:
      if (auto it = jobs_.find(c.id); it != jobs_.end()) it->second.exchange->LeaveBudget();
      return;
  }
}

void CurlWorker::Launch(Command& c, std::vector<WorkerResult>* finished) {
  Job& job = jobs_[c.id];
  job.id = c.id;
  job.req = std::move(c.req);
  job.exchange = std::make_unique<CurlExchange>(*job.req, options_, c.budget);
  util::Error err = SetUp(job, c.pipewait);
  if (!err) return;
  WorkerResult r;
  r.id = c.id;
  r.error = err;
  if (job.handle != nullptr) {
    if (job.in_multi) curl_multi_remove_handle(multi_, job.handle);
    curl_easy_reset(job.handle);
    idle_.push_back(job.handle);
  }
  r.exchange = std::move(job.exchange);
  finished->push_back(std::move(r));
  jobs_.erase(c.id);
}

// Gives the job a handle, sets it up and adds it to the multi handle.
util::Error CurlWorker::SetUp(Job& job, bool pipewait) {
  if (setup_error_) return setup_error_;
  if (idle_.empty()) {
    job.handle = curl_easy_init();
    if (job.handle == nullptr) return util::Error::New("cannot create an HTTP client handle");
  } else {
    job.handle = idle_.back();
    idle_.pop_back();
  }
  if (util::Error err = job.exchange->Configure(job.handle)) return err;
  auto set = [&](CURLoption option, auto value) -> util::Error {
    CURLcode rc = curl_easy_setopt(job.handle, option, value);
    if (rc == CURLE_OK) return {};
    return util::Errorf("cannot set HTTP client option %d: %s", static_cast<int>(option),
                        curl_easy_strerror(rc));
  };
  // HTTP/2 where TLS negotiates it (libcurl's default, stated because the
  // choice of thread depends on it); a libcurl without HTTP/2 refuses it.
  CURLcode rc = curl_easy_setopt(job.handle, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_2TLS});
  if (rc != CURLE_OK && rc != CURLE_UNSUPPORTED_PROTOCOL) {
    return util::Errorf("cannot set HTTP client option %d: %s",
                        static_cast<int>(CURLOPT_HTTP_VERSION), curl_easy_strerror(rc));
  }
  if (util::Error err = set(CURLOPT_PIPEWAIT, pipewait ? 1L : 0L)) return err;
  if (share_ != nullptr) {
    if (util::Error err = set(CURLOPT_SHARE, share_)) return err;
  }
  // The handle points at its job until the reset that ends the exchange;
  // jobs live in the map's nodes, which never move.
  if (util::Error err = set(CURLOPT_PRIVATE, static_cast<void*>(&job))) return err;
  if (CURLMcode mrc = curl_multi_add_handle(multi_, job.handle); mrc != CURLM_OK) {
    return util::Errorf("cannot start the HTTP exchange: %s", curl_multi_strerror(mrc));
  }
  job.in_multi = true;
  return {};
}

// Ends a job in mid-transfer (closing its stream or connection); its
// handle serves the next one.
void CurlWorker::Drop(Exchange id, std::vector<WorkerResult>* finished) {
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  Job& job = it->second;
  if (job.in_multi) {
    job.exchange->TraceCancelled(job.handle);
    curl_multi_remove_handle(multi_, job.handle);
  }
  if (!trace_.empty()) {
    WorkerResult r;  // id 0: the trace line alone
    r.trace.swap(trace_);
    finished->push_back(std::move(r));
  }
  curl_easy_reset(job.handle);
  idle_.push_back(job.handle);
  jobs_.erase(it);
}

util::Error CurlWorker::SetMultiOptions(long max_connections) {
  auto set = [&](CURLMoption option, auto value) -> util::Error {
    CURLMcode rc = curl_multi_setopt(multi_, option, value);
    if (rc == CURLM_OK) return {};
    return util::Errorf("cannot set HTTP client option %d: %s", static_cast<int>(option),
                        curl_multi_strerror(rc));
  };
  if (util::Error err = set(CURLMOPT_PIPELINING, long{CURLPIPE_MULTIPLEX})) return err;
  if (util::Error err = set(CURLMOPT_MAX_HOST_CONNECTIONS, max_connections)) return err;
  if (util::Error err = set(CURLMOPT_MAXCONNECTS, max_connections)) return err;
  return loop_.Attach(multi_);
}

// Waits for ready sockets, a wakeup or libcurl's timer.
void CurlWorker::HandleEvents() {
  if (setup_error_) {
    // Without an event set nothing runs here (every exchange fails at its
    // start): wait for the next command.
    std::unique_lock<std::mutex> lock(mu_);
    posted_.wait(lock, [&] { return stop_ || !commands_.empty(); });
    return;
  }
  loop_.Wait(loop_.WaitMillis(std::nullopt));
}

// A finished transfer's answer is built here (Finish), on this thread; the
// handle, reset, serves the next job.
void CurlWorker::CollectFinished(std::vector<WorkerResult>* finished) {
  loop_.ForEachFinished([&](CURL* handle, CURLcode rc, void* owner) {
    Finished(handle, rc, *static_cast<Job*>(owner), finished);
  });
}

void CurlWorker::Finished(CURL* handle, CURLcode rc, Job& job,
                          std::vector<WorkerResult>* finished) {
  long version = 0;
  curl_easy_getinfo(handle, CURLINFO_HTTP_VERSION, &version);
  curl_off_t sent = 0;
  curl_off_t first_byte = 0;
  const bool timed =
      curl_easy_getinfo(handle, CURLINFO_PRETRANSFER_TIME_T, &sent) == CURLE_OK &&
      curl_easy_getinfo(handle, CURLINFO_STARTTRANSFER_TIME_T, &first_byte) == CURLE_OK &&
      first_byte > 0;
  curl_multi_remove_handle(multi_, handle);
  const Exchange id = job.id;
  WorkerResult r;
  r.id = id;
  r.error = job.exchange->Finish(handle, rc, &r.response);
  r.trace.swap(trace_);
  r.multiplexed = version >= CURL_HTTP_VERSION_2_0;
  if (timed && r.response != nullptr) {
    r.round_trip = std::chrono::microseconds(std::max<curl_off_t>(0, first_byte - sent));
  }
  r.exchange = std::move(job.exchange);
  finished->push_back(std::move(r));
  idle_.push_back(handle);
  jobs_.erase(id);
}

}  // namespace apiclient
