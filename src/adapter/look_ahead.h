// Sending the next requests of a sequential loop before it asks for them.
//
// A way of working that knows which requests it will make next announces
// them with Expect, in the order it will make them, and then makes its
// requests through the LookAhead as before, one after another. The
// LookAhead keeps up to N of the announced requests in flight (N the
// client's Parallel()), and hands each answer over when the loop asks for
// exactly that request: judged, decoded and logged at that moment, through
// the client's Await, so the loop sees and logs what a sequential run sees
// and logs, in the same order. An answer may name the request that follows
// it (a component search names the component version to fetch); a
// FollowUp tells that request early, and it is sent as soon as the answer
// is in, ahead of later announced ones.
//
// A request the loop makes that was not announced goes out at once, on
// its own; announced requests before one the loop asks for are dropped,
// as are all still held when the LookAhead goes (what is in flight is
// cancelled). So a wrong guess costs extra requests, never a different
// result.
//
// Memory: at most 2N announced requests are sent and not yet asked for, so
// at most 2N answers are held at once.
#ifndef QSR_ADAPTER_LOOK_AHEAD_H_
#define QSR_ADAPTER_LOOK_AHEAD_H_

#include <functional>
#include <list>
#include <memory>
#include <optional>

#include "apiclient/client.h"
#include "util/error.h"

namespace adapter {

class LookAhead : public apiclient::APIClientImpl {
 public:
  // The request an answer says comes next, or none.
  using FollowUp =
      std::function<std::optional<apiclient::RequestMeta>(const apiclient::Response& answer)>;

  // A LookAhead over `client` when it sends requests ahead (a client whose
  // HTTP client is concurrent); null otherwise, and the caller then sends
  // through `client` as it always did.
  static std::unique_ptr<LookAhead> Over(apiclient::APIClientImpl& client);

  explicit LookAhead(apiclient::APIClient& client);
  ~LookAhead() override;
  LookAhead(const LookAhead&) = delete;
  LookAhead& operator=(const LookAhead&) = delete;

  // Announces the next request after those announced before.
  void Expect(apiclient::RequestMeta req, FollowUp follow_up = {});
  // Drops every announced request not yet asked for.
  void Forget();

  util::Error DoReq(const apiclient::RequestMeta& req, const apiclient::Target& result,
                    const apiclient::Target& failure,
                    apiclient::ResponsePtr* response = nullptr) override;

 private:
  struct Entry {
    apiclient::RequestMeta meta;
    FollowUp follow_up;
    std::shared_ptr<apiclient::StartedRequest> started;
    bool followed = false;  // the follow-up was looked for
  };
  using Queue = std::list<Entry>;

  Queue::iterator Find(const apiclient::RequestMeta& req);
  void Progress();
  void Refill();

  apiclient::APIClient& client_;
  const size_t in_flight_limit_;
  const size_t started_limit_;
  Queue queue_;
};

// Whether two descriptions ask for the same request.
bool SameRequest(const apiclient::RequestMeta& a, const apiclient::RequestMeta& b);

}  // namespace adapter

#endif  // QSR_ADAPTER_LOOK_AHEAD_H_
