#include "apiclient/curl_event_loop.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <thread>

#include "util/format.h"

namespace apiclient {

CurlEventLoop::CurlEventLoop() {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) {
    setup_error_ = util::Errorf("cannot create an HTTP client event set: %s", std::strerror(errno));
  }
}

CurlEventLoop::~CurlEventLoop() {
  if (epoll_ >= 0) close(epoll_);
}

util::Error CurlEventLoop::Attach(CURLM* multi) {
  multi_ = multi;
  auto set = [&](CURLMoption option, auto value) -> util::Error {
    CURLMcode rc = curl_multi_setopt(multi_, option, value);
    if (rc == CURLM_OK) return {};
    return util::Errorf("cannot set HTTP client option %d: %s", static_cast<int>(option),
                        curl_multi_strerror(rc));
  };
  if (util::Error err = set(CURLMOPT_SOCKETFUNCTION, &OnSocket)) return err;
  if (util::Error err = set(CURLMOPT_SOCKETDATA, static_cast<void*>(this))) return err;
  if (util::Error err = set(CURLMOPT_TIMERFUNCTION, &OnTimer)) return err;
  return set(CURLMOPT_TIMERDATA, static_cast<void*>(this));
}

util::Error CurlEventLoop::Wakeable(int eventfd) {
  if (setup_error_) return setup_error_;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = eventfd;
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, eventfd, &ev) != 0) {
    return util::Errorf("cannot create an HTTP client event set: %s", std::strerror(errno));
  }
  wake_ = eventfd;
  return {};
}

// libcurl's word on a socket: what to wait for on it, or that it is done
// with it. A socket already in the epoll set carries a mark (its socket
// pointer, set here), so a change costs one MOD and a new socket one ADD;
// should the set and the mark ever disagree, the other one is tried.
int CurlEventLoop::OnSocket(CURL* /*easy*/, curl_socket_t s, int what, void* user, void* socketp) {
  static_cast<CurlEventLoop*>(user)->WatchSocket(s, what, socketp != nullptr);
  return 0;
}

void CurlEventLoop::WatchSocket(curl_socket_t s, int what, bool watched) {
  if (what == CURL_POLL_REMOVE) {
    // Fails harmlessly when the socket is closed already (closing takes it
    // out of the set); libcurl drops the mark with the socket.
    epoll_ctl(epoll_, EPOLL_CTL_DEL, s, nullptr);
    return;
  }
  epoll_event ev{};
  ev.events =
      ((what & CURL_POLL_IN) != 0 ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) != 0 ? EPOLLOUT : 0u);
  ev.data.fd = s;
  if (epoll_ctl(epoll_, watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, s, &ev) != 0) {
    const int failed = errno;
    if (failed == ENOENT) epoll_ctl(epoll_, EPOLL_CTL_ADD, s, &ev);
    if (failed == EEXIST) epoll_ctl(epoll_, EPOLL_CTL_MOD, s, &ev);
  }
  if (!watched) curl_multi_assign(multi_, s, this);
}

// libcurl's next deadline without a socket event: -1 none, 0 at once.
int CurlEventLoop::OnTimer(CURLM* /*multi*/, long timeout_ms, void* user) {
  auto* self = static_cast<CurlEventLoop*>(user);
  if (timeout_ms < 0) {
    self->timer_.reset();
  } else {
    self->timer_ = Clock::now() + std::chrono::milliseconds(timeout_ms);
  }
  return 0;
}

int CurlEventLoop::WaitMillis(std::optional<Clock::time_point> deadline) const {
  std::optional<Clock::time_point> until = deadline;
  if (timer_ && (!until || *timer_ < *until)) until = timer_;
  if (!until) return -1;
  Clock::duration left = *until - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, std::numeric_limits<int>::max()));
}

void CurlEventLoop::Wait(int wait_ms) {
  const int n = epoll_wait(epoll_, events_.data(), kEventsPerWakeup, wait_ms);
  if (n < 0 && errno != EINTR) {
    // No event set (its creation failed, and every exchange with it).
    if (wait_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    return;
  }
  for (int i = 0; i < n; ++i) {
    const epoll_event& ev = events_[static_cast<size_t>(i)];
    if (ev.data.fd == wake_ && wake_ >= 0) {
      uint64_t count = 0;
      ssize_t ignored = read(wake_, &count, sizeof count);
      (void)ignored;
      continue;
    }
    int mask = 0;
    if ((ev.events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0) mask |= CURL_CSELECT_IN;
    if ((ev.events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) mask |= CURL_CSELECT_OUT;
    int running = 0;
    curl_multi_socket_action(multi_, ev.data.fd, mask, &running);
  }
}

void CurlEventLoop::RunTimerIfDue() {
  if (!timer_ || *timer_ > Clock::now()) return;
  timer_.reset();  // the call below may set the next one
  int running = 0;
  curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
}

}  // namespace apiclient
