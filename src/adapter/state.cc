/*
 * Builds an issue's grouping key and records a fetch outcome in the commenter's Test map.
 */
#include "adapter/state.h"

namespace adapter {

std::string QuarmondIssue::UniqueName() const {
  if (!OriginID.empty()) return OriginID;
  return Component + "/" + Version;
}

void commenter::SetFetchSuccessful(const std::string& name, bool successful) {
  // Test may be absent, and must exist before it is dereferenced below.
  if (!Test) Test.emplace();
  CommentTest entry;
  entry.ResultFetcher.Successful = successful;
  (*Test)[name] = entry;
}

}  // namespace adapter
