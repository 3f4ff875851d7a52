// The event loop under a libcurl multi handle, shared by the single-thread
// concurrent transport and each transfer thread: libcurl names the sockets
// it wants to hear about (the socket callback, which keeps them in an epoll
// set) and the next moment it needs to run without one (the timer
// callback). A wakeup hands libcurl only the sockets that are ready, or its
// timer when that is due, so its cost follows the traffic, not the number
// of transfers in flight. A finished transfer is found from its easy
// handle, which points at its owner (CURLOPT_PRIVATE).
//
// The loop may also watch one eventfd of its owner's (Wakeable), which
// another thread writes to end a wait early; Wait drains it.
//
// Used by one thread at a time. The multi handle it is attached to is
// cleaned up before the loop: libcurl still tells the socket callback about
// the sockets it closes then.
#ifndef QSR_APICLIENT_CURL_EVENT_LOOP_H_
#define QSR_APICLIENT_CURL_EVENT_LOOP_H_

#include <sys/epoll.h>

#include <array>
#include <chrono>
#include <optional>

#include <curl/curl.h>

#include "util/error.h"

namespace apiclient {

class CurlEventLoop {
 public:
  using Clock = std::chrono::steady_clock;

  // Creates the epoll set; setup_error() says when that failed.
  CurlEventLoop();
  ~CurlEventLoop();
  CurlEventLoop(const CurlEventLoop&) = delete;
  CurlEventLoop& operator=(const CurlEventLoop&) = delete;

  const util::Error& setup_error() const { return setup_error_; }

  // Points the multi handle's socket and timer callbacks at this loop.
  util::Error Attach(CURLM* multi);
  // Watches `eventfd` too: a write to it ends the current wait.
  util::Error Wakeable(int eventfd);

  // How long the next wait may take: up to libcurl's timer or the
  // deadline, whichever is sooner, rounded up to whole milliseconds so a
  // wakeup does not come just before its moment; 0 when either has passed;
  // -1 (until a socket or a wakeup) with neither.
  int WaitMillis(std::optional<Clock::time_point> deadline) const;
  // Waits up to `wait_ms` for ready sockets (or the eventfd) and lets
  // libcurl act on each socket; an error or hang-up is passed on as
  // readiness both ways, so the transfer's own read or write meets the
  // failure and says what it was. Without an event set the wait still
  // takes its time rather than spinning.
  void Wait(int wait_ms);
  // Runs libcurl's timer when it is due.
  void RunTimerIfDue();
  // Calls `done(handle, result, owner)` for each transfer that finished,
  // `owner` being its CURLOPT_PRIVATE (transfers without one are skipped).
  template <class Done>
  void ForEachFinished(Done&& done) {
    if (multi_ == nullptr) return;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      void* owner = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &owner);
      if (owner != nullptr) done(msg->easy_handle, msg->data.result, owner);
    }
  }

 private:
  // The sockets read from the epoll set in one wakeup; more ready ones wait
  // for the next (the set is level-triggered, so none is lost).
  static constexpr int kEventsPerWakeup = 64;

  static int OnSocket(CURL* easy, curl_socket_t s, int what, void* user, void* socketp);
  static int OnTimer(CURLM* multi, long timeout_ms, void* user);
  void WatchSocket(curl_socket_t s, int what, bool watched);

  int epoll_ = -1;
  int wake_ = -1;
  CURLM* multi_ = nullptr;
  util::Error setup_error_;
  std::optional<Clock::time_point> timer_;
  std::array<epoll_event, kEventsPerWakeup> events_{};
};

}  // namespace apiclient

#endif  // QSR_APICLIENT_CURL_EVENT_LOOP_H_
