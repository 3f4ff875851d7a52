// The exchanges started ahead that finished and that TakeFinished has not
// named yet, in the order they finished (ConcurrentTransport::TakeFinished):
// each concurrent transport keeps one.
#ifndef QSR_APICLIENT_FINISHED_AHEAD_H_
#define QSR_APICLIENT_FINISHED_AHEAD_H_

#include <vector>

#include "apiclient/transport.h"

namespace apiclient {

class FinishedAhead {
 public:
  using Exchange = ConcurrentTransport::Exchange;

  void Add(Exchange id) { ids_.push_back(id); }
  // One taken or cancelled before it was named is left out.
  void Remove(Exchange id) { std::erase(ids_, id); }
  // Appends them, each named once.
  void MoveTo(std::vector<Exchange>* out) {
    out->insert(out->end(), ids_.begin(), ids_.end());
    ids_.clear();
  }

 private:
  std::vector<Exchange> ids_;
};

}  // namespace apiclient

#endif  // QSR_APICLIENT_FINISHED_AHEAD_H_
