// A temporary folder for one test, removed with everything in it when the
// TempDir object goes away.
#ifndef QSR_TESTING_TEMP_DIR_H_
#define QSR_TESTING_TEMP_DIR_H_

#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

class TempDir {
 public:
  // Creates a fresh folder under $TMPDIR (or /tmp); aborts the test program
  // when that is impossible, since no test can run without it.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + relative.
  std::string Join(std::string_view relative) const;
  // Writes `content` to the file at `relative`, creating parent folders;
  // gives the full path. Aborts on failure.
  std::string WriteFile(std::string_view relative, std::string_view content) const;
  // Creates the folder at `relative` with its parents; gives the full path.
  std::string MakeDir(std::string_view relative) const;

 private:
  std::string path_;
};

// The names of the entries of the folder `dir` (files, folders, links; no
// "." or ".."), sorted, for a test to compare what a folder holds.
std::vector<std::string> NamesIn(const std::string& dir);

}  // namespace testsupport

#endif  // QSR_TESTING_TEMP_DIR_H_
