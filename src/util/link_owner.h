// Which symbolic links a program may follow to a file it is going to rewrite.
//
// A program run as root (as in many CI containers) that rewrites a file
// named on its command line must not be led by a link into another user's
// file: the link's owner could otherwise have it overwrite anything. The
// rule is the one the kernel applies in sticky world-writable folders
// (protected_symlinks), here applied in every folder and judged by what the
// link leads to: a link is followed only when it and the file or folder it
// leads to have the same owner, or when that file or folder belongs to the
// user running the program. A link whose target does not exist yet is
// judged by the folder the file would be made in.
#ifndef QSR_UTIL_LINK_OWNER_H_
#define QSR_UTIL_LINK_OWNER_H_

#include <string>

#include "util/error.h"
#include "util/regular_file.h"

namespace util {

// Walks `path` element by element as the kernel resolves it, and checks
// every symbolic link met on the way: one that names a folder of the path,
// the last element, and each link of a chain or met inside another link's
// text. Gives the first refused link as "OP PATH: the symbolic link LINK is
// owned by OWNER but leads to a file owned by OWNER; a link is followed only
// to what its own owner or the user running this program owns" (OWNER as
// "nobody (uid 65534)", or "uid N" for a user without a name; "a folder"
// or "a file yet to be made in a folder" in place of "a file" where that is
// what the link leads to). A path that cannot be walked to its end (a
// missing element, a folder this user may not search, too many links) is
// not refused here: opening it reports that. When `reached` is given, it is
// set to the identity of the file or folder the path names in the end, or
// to a zero identity when the walk did not reach one.
Error CheckLinkOwners(const char* op, const std::string& path, FileIdentity* reached = nullptr);

}  // namespace util

#endif  // QSR_UTIL_LINK_OWNER_H_
