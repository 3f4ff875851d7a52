// File path helpers with the usual Unix rules.
#ifndef QSR_UTIL_PATH_H_
#define QSR_UTIL_PATH_H_

#include <initializer_list>
#include <string>
#include <string_view>

namespace util {

// The shortest path equal to `path`: repeated slashes collapse, "." elements
// vanish, an inner ".." removes the element before it (a leading ".." stays
// for a relative path and vanishes at the root), no trailing slash; "" and
// all-dot paths give ".".
std::string CleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; gives ""
// when every element is empty (JoinPath("", "runs") is "runs").
std::string JoinPath(std::initializer_list<std::string_view> elements);

}  // namespace util

#endif  // QSR_UTIL_PATH_H_
