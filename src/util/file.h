// Whole-file reading and the errors of file operations.
//
// A file error names the operation, the path and the platform's reason with
// its first letter in lower case: "open /x/y.json: no such file or directory".
#ifndef QSR_UTIL_FILE_H_
#define QSR_UTIL_FILE_H_

#include <string>

#include "util/error.h"

namespace util {

// The error of operation `op` ("open", "read", ...) on `path` that failed
// with the errno value `errnum`.
Error PathError(const char* op, const std::string& path, int errnum);

// Replaces *content with the whole file at `path`, which must be a regular
// file after following symbolic links, of any size (ReadRegularFile in
// regular_file.h has the rules and takes a limit); on an error *content is
// left empty.
Error ReadFile(const std::string& path, std::string* content);

}  // namespace util

#endif  // QSR_UTIL_FILE_H_
