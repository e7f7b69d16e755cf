#pragma once
// Whole-file saves that never leave a half-written target: the bytes go to a
// fresh temporary file beside the target, reach the disk, take the target's
// mode and are renamed over it.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/fd.hpp"

namespace velmor::fs {

// Writes `bytes` to `path` atomically. The temporary file is
// ".{name}.kelvaran-tmp-{random}" in the target's folder, created with
// O_CREAT|O_EXCL|O_NOFOLLOW (a planted link is never followed, two saves never
// share it) and `mode_if_new` (before the umask). When the target exists its
// permission bits (with set-user, set-group and sticky) are copied. A symbolic
// link at `path` is replaced by a regular file.
// Throws velmor::Error with the system's text; "Chemin invalide" when the
// path has no file name. On failure the target is untouched and the temporary
// file removed.
// With `no_replace`, an existing target is kept and the call fails with
// EEXIST's text.
void atomic_write(const std::string& path, std::string_view bytes, mode_t mode_if_new = 0666, bool no_replace = false,
                  bool through_link = false);

// The same replacement for a file written piece by piece (a download): the
// temporary file is created at once, and the target is replaced only by
// commit(). Destroyed without a commit, it removes its temporary file and the
// target stays as it was. With `through_link`, a symbolic link at `path`
// stays and the file it leads to is the one replaced (downloads and copies).
// Throws velmor::Error with the system's text.
class TempFile {
 public:
  explicit TempFile(const std::string& path, mode_t mode_if_new = 0666, bool through_link = false);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  void write(const void* data, size_t n);
  // fsync, the target's mode when it exists, rename over it (or, with
  // `no_replace`, only where nothing exists yet).
  void commit(bool no_replace = false);
  const std::string& temp_path() const { return tmp_; }

 private:
  std::string dir_, target_, tmp_;
  Fd fd_;
  bool done_ = false;
  uint64_t written_ = 0, flushed_ = 0;  // write-behind of long streams
};

// Ten random letters and digits from the kernel's generator, for names no
// one can guess or collide with. Throws velmor::Error.
std::string random_suffix();

namespace testing {
// Called after the temporary file is on disk and before the rename (tests
// simulate a crash there).
void set_before_rename(std::function<void(const std::string& tmp)> hook);
}  // namespace testing

}  // namespace velmor::fs
