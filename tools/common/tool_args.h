// What the project's helper programs (the stand-in, the relay) share on
// their command lines and in the files they leave for the scripts and tests
// that start them.
#ifndef QSR_TOOLS_COMMON_TOOL_ARGS_H_
#define QSR_TOOLS_COMMON_TOOL_ARGS_H_

#include <cstdint>
#include <string>

namespace tools {

// Reads `s` as a whole decimal number: no sign other than '-', no blanks,
// nothing after the digits.
bool ParseInt(const std::string& s, int64_t* out);

// Writes `text` to `path` through a temporary file and a rename, so a
// reader that waits for the file (a ready file, a CA bundle) never sees it
// half written.
bool WriteText(const std::string& path, const std::string& text);

}  // namespace tools

#endif  // QSR_TOOLS_COMMON_TOOL_ARGS_H_
