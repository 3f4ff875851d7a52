// Safe whole-file replacement for the state document (util/file.h reads).
//
// Errors carry the operation, the path and the platform's reason, as in
// "open /x/y.json: permission denied".
#ifndef QSR_SDK_FILE_IO_H_
#define QSR_SDK_FILE_IO_H_

#include <functional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/regular_file.h"

namespace sdk {

// Appends bytes to the file being written.
using ContentWriter = std::function<util::Error(std::string_view)>;

// Makes the content of a replacement: called once, with a ContentWriter for
// the temporary file.
using ContentProducer = std::function<util::Error(const ContentWriter&)>;

// The file a document was read from, kept so that saving replaces that very
// file and nothing else: its identity (device and inode) and the folder that
// holds it, opened when it is remembered, so that the replacement is made in
// that folder even when folders on the path are moved or relinked meanwhile.
class OriginalFile {
 public:
  OriginalFile() = default;
  // The file at `path` that a reading found to be `read`. Symbolic links of
  // the path are followed to the file's own name, whose folder is opened.
  OriginalFile(const std::string& path, const util::FileIdentity& read);
  ~OriginalFile();
  OriginalFile(OriginalFile&& other) noexcept;
  OriginalFile& operator=(OriginalFile&& other) noexcept;
  OriginalFile(const OriginalFile&) = delete;
  OriginalFile& operator=(const OriginalFile&) = delete;

  // The path it was read through; empty when nothing was read.
  const std::string& path() const { return path_; }

 private:
  friend util::Error ReplaceOriginalWith(OriginalFile* original, const ContentProducer& produce);

  std::string path_;
  util::FileIdentity file_;
  int dir_fd_ = -1;   // the folder holding the file, or -1 when it could not be opened
  std::string name_;  // the file's name in that folder
};

// Replaces the file at `path` with `content` so that a reader sees either the
// old file or the new one, never a part: the bytes go to a temporary file in
// the same folder, which is synced, closed and renamed over the target. The
// target keeps its permission bits, and its owner and group where the
// process may set them (as root); a missing one is created with 0666 less
// the process's file-creation mask. A save killed part way leaves no
// partial copy that a later save does not remove. When `path` is a symbolic link, the file
// it points to is replaced and the link stays; a path through a link that
// may not be followed (util/link_owner.h: another user's link to a third
// user's file, or the runner's own link to another user's file) is refused
// with CheckLinkOwners's "save PATH: the symbolic link ..." before
// anything is written. On failure the temporary file is removed and the
// original is left as it was.
util::Error ReplaceFile(const std::string& path, std::string_view content);

// ReplaceFile with the content made while it is written: `produce` is called
// once, with a ContentWriter for the temporary file. An error from
// `produce` (its own or one it got from the writer) ends the replacement as
// a failed write does: the temporary file is removed, the original is left
// as it was, and that error is returned.
util::Error ReplaceFileWith(const std::string& path, const ContentProducer& produce);

// ReplaceFileWith for the file a document was read from, through the path it
// was read through, refused as ReplaceFile refuses a link that may not be
// followed. The path must still name that same regular file, with
// its links followed: when a link now points elsewhere, or the file was
// removed or replaced by another file, a folder or a device, the save is
// refused with "save PATH: the path no longer names the file the document
// was read from" and neither file is touched. This is checked before
// anything is written and again right before the rename. After a successful
// save, *original is the new file, so a later save replaces that in turn.
util::Error ReplaceOriginalWith(OriginalFile* original, const ContentProducer& produce);

}  // namespace sdk

#endif  // QSR_SDK_FILE_IO_H_
