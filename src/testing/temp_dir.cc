/*
 * Gives a test its own folder and aborts the program when setting it up fails. The constructor
 * fixes path_, and Join puts it before each relative name. MakeDir and WriteFile build on Join, so
 * the paths they return start with that folder until the destructor removes it.
 */
#include "testing/temp_dir.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace testsupport {
namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "TempDir: %s\n", what.c_str());
  std::abort();
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/qsr-test-XXXXXX";
  // mkdtemp overwrites the X's in place, so path_ must be taken from templ afterwards.
  if (mkdtemp(templ.data()) == nullptr) Die("cannot create " + templ);
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Join(std::string_view relative) const {
  return path_ + "/" + std::string(relative);
}

std::string TempDir::MakeDir(std::string_view relative) const {
  std::string full = Join(relative);
  std::error_code ec;
  std::filesystem::create_directories(full, ec);
  if (ec) Die("cannot create " + full + ": " + ec.message());
  return full;
}

std::string TempDir::WriteFile(std::string_view relative, std::string_view content) const {
  std::string full = Join(relative);
  std::filesystem::path parent = std::filesystem::path(full).parent_path();
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) Die("cannot create " + parent.string() + ": " + ec.message());
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  // Checked after close, because buffered bytes may fail to be written only when they are flushed.
  if (!out) Die("cannot write " + full);
  return full;
}

std::vector<std::string> NamesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename());
  // Directory iteration has no set order.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace testsupport
