/*
 * Holds one argument list for the whole process, read from /proc/self/cmdline on first use, and
 * gives the setters and the reader the same object.
 */
#include "util/process.h"

#include <fstream>
#include <iterator>

namespace util {
namespace {

std::vector<std::string>& Args() {
  static std::vector<std::string> args = [] {
    std::vector<std::string> v;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t start = 0;
    while (start < all.size()) {
      // Arguments end in NUL; the last one is still taken if its NUL is absent, and an empty
      // argument is kept as an empty string.
      size_t end = all.find('\0', start);
      if (end == std::string::npos) end = all.size();
      v.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    return v;
  }();
  return args;
}

}  // namespace

void SetProcessArgs(int argc, char** argv) { Args().assign(argv, argv + argc); }
void SetProcessArgs(std::vector<std::string> args) { Args() = std::move(args); }
const std::vector<std::string>& ProcessArgs() { return Args(); }

}  // namespace util
