// Small helpers shared by the fuzz targets: a check that aborts with a
// message (so libFuzzer records the input as a crash), the split of one
// input into several texts, and a logger that formats every line but shows
// none of them.
#ifndef QSR_FUZZ_FUZZ_CHECK_H_
#define QSR_FUZZ_FUZZ_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// Stops the run when `ok` is false; the input that got here is the finding.
inline void Check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed: %.*s\n%.*s\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// The pieces of `text` between NUL bytes; an input without NUL is one piece,
// and an empty input is no piece.
inline std::vector<std::string> SplitAtNul(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t nul = text.find('\0', start);
    out.emplace_back(text.substr(start, nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  return out;
}

// Replaces the process-wide logger with one at "debug" whose writer runs
// both line formats on every entry and throws the text away, so the code
// under test logs as it would in a run without filling the fuzzer's output.
void QuietLogging();

}  // namespace fuzz

#endif  // QSR_FUZZ_FUZZ_CHECK_H_
