// What the demo viewer shows of a saved state document: the review comment
// that this adapter handed to the commenter, and the fix-PR issues.
#ifndef QSR_TOOLS_DEMO_VIEW_VIEW_H_
#define QSR_TOOLS_DEMO_VIEW_VIEW_H_

#include <cstddef>
#include <string>

#include "adapter/state.h"

namespace demoview {

// The text for a terminal `width` columns wide. Review comments from other
// reporters are left out; a document with neither part says so.
std::string ViewState(const adapter::State& state, size_t width);

}  // namespace demoview

#endif  // QSR_TOOLS_DEMO_VIEW_VIEW_H_
