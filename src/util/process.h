// The process's argument list, as the program was started.
#ifndef QSR_UTIL_PROCESS_H_
#define QSR_UTIL_PROCESS_H_

#include <string>
#include <vector>

namespace util {

// Records the argument list given to main. Until it is called (or when it is
// never called) the list is read from /proc/self/cmdline.
void SetProcessArgs(int argc, char** argv);
// Replaces the recorded argument list (for tests).
void SetProcessArgs(std::vector<std::string> args);
// The whole argument list, program path first.
const std::vector<std::string>& ProcessArgs();

}  // namespace util

#endif  // QSR_UTIL_PROCESS_H_
