#pragma once
// Replacing a remote file so that only its bytes change. The new bytes go to
// a temporary file beside the target; it takes the target's group, owner,
// and mode (special bits too) and is renamed over the target only when it is
// then the same file in everything but its bytes. Otherwise (the server keeps
// the group or owner from us, the target has other hard links, no atomic
// rename) the target is written in place from that complete copy: by the
// server itself where it offers "copy-data", else by sending the bytes again.
// A target the user may not write is refused before anything changes.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "sftp/engine.hpp"
#include "sftp/writer.hpp"

namespace velmor::sftp {

// 0666 less this process's umask: the mode a new remote file is asked for.
uint32_t new_file_mode();

// The text of a failure of the in-place copy: the file may be incomplete and
// the complete new version is kept in `kept`; `cause` follows.
std::string kept_text(const std::string& kept, const std::string& cause);

class Replace {
 public:
  // Looks at `path`; a link is followed to the file it leads to. Throws the
  // server's text when the file exists and may not be written. `mode_if_new`
  // is asked for a file that does not exist yet. `leave` is told of a
  // temporary file that could not be removed (the connection failed).
  Replace(Sftp& s, const std::string& path, uint32_t mode_if_new, std::function<void(const std::string&)> leave);
  ~Replace();
  Replace(const Replace&) = delete;
  Replace& operator=(const Replace&) = delete;

  // Creates the temporary file; false when none can be made (a folder we may
  // not write, a target that is no regular file, a new file on a server with
  // no atomic rename): the caller then writes the path itself in place.
  bool begin();
  const std::string& temp() const { return tmp_; }
  const std::string& handle() const { return handle_; }

  // Called once every byte is in the temporary file and answered (`size` of
  // them). Renames it over the target when that keeps the same file, else
  // copies it into the target in place and removes it; `resend` writes the
  // bytes again for servers that cannot copy. When the in-place copy fails,
  // the temporary file stays and its name is put in `kept`. A name already in
  // `kept` (an earlier attempt's complete copy) is removed once this one
  // succeeds, or given to `leave` when that fails or a newer copy is kept.
  // Throws Error.
  void commit(uint64_t size, const std::function<void(Writer&)>& resend, std::string& kept);

 private:
  void replace(uint64_t size, const std::function<void(Writer&)>& resend, std::string& kept);

  Sftp& s_;
  std::string path_, target_, tmp_, handle_;
  std::optional<Attrs> old_;
  uint32_t mode_if_new_;
  std::function<void(const std::string&)> leave_;
  bool regular_ = true;     // the target is a regular file or nothing yet
  bool same_links_ = true;  // no other hard link to the target
  bool open_ = false;       // handle_ still open
  bool finished_ = false;   // renamed, or kept for the user
};

}  // namespace velmor::sftp
