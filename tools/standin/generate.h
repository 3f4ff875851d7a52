// Writes a large, deterministic data set for benchmarks, with the Marrick run
// folders and state documents that go with it:
//
//   DIR/data/        the data set (server.json, components.json, bom/, scans/)
//   DIR/sagewise/    state.json and marrick/runs/<run>/status/status.json
//   DIR/brisq/       state.json and marrick/runs/<run>/scan/<name>.json
//
// The state documents carry the server URL as the placeholder {{BASE}} and
// the absolute path of their marrick folder, so only the URL is left to
// fill in. The same seed always gives the same files.
#ifndef QSR_TOOLS_STANDIN_GENERATE_H_
#define QSR_TOOLS_STANDIN_GENERATE_H_

#include <cstdint>
#include <string>

#include "util/error.h"

namespace standin {

struct GenerateOptions {
  std::string dir;         // created when missing
  int64_t entries = 0;     // vulnerable BOM entries of the one project version
  int64_t components = 0;  // component versions they spread over (each with its own origin)
  uint64_t seed = 0;
  int64_t brisq_items = 100;  // results of the Brisq scan
  int64_t direct = 60;        // of those, direct dependencies with a violated policy
};

util::Error Generate(const GenerateOptions& options);

}  // namespace standin

#endif  // QSR_TOOLS_STANDIN_GENERATE_H_
