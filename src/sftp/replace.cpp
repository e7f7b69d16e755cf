#include "sftp/replace.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "fs/atomic.hpp"
#include "fs/causes.hpp"

namespace velmor::sftp {

namespace {

constexpr uint32_t kTypeMask = 0170000, kRegular = 0100000, kLink = 0120000;

// ".{name}.kelvaran-tmp-{random}" beside the target, as local saves name theirs.
std::string temp_beside(const std::string& target) {
  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string name = target.substr(dir.size());
  if (name.size() > 200) name.resize(200);  // room for the rest within a file name's 255 bytes
  return dir + "." + name + ".kelvaran-tmp-" + fs::random_suffix();
}

// The link count of a file, from the "ls -l" line its folder's listing gives
// (SFTP version 3 attributes have none); nothing when it cannot be told.
std::optional<unsigned long> link_count(Sftp& s, const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::vector<Name> names;
  try {
    names = s.list(dir);
  } catch (const StatusError&) {
    return std::nullopt;
  }
  for (const Name& n : names) {
    if (n.name != name) continue;
    std::istringstream in(n.longname);
    std::string mode, links;
    in >> mode >> links;
    if (links.empty() || links.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoul(links);
  }
  return std::nullopt;
}

}  // namespace

uint32_t new_file_mode() {
  // umask() cannot be read without setting it, which would race other threads.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Umask:", 0) == 0) return 0666 & ~uint32_t(std::stoul(line.substr(6), nullptr, 8));
  return 0644;
}

std::string kept_text(const std::string& kept, const std::string& cause) { return fs::kept_text(kept, cause); }

Replace::Replace(Sftp& s, const std::string& path, uint32_t mode_if_new, std::function<void(const std::string&)> leave)
    : s_(s), path_(path), target_(path), mode_if_new_(mode_if_new), leave_(std::move(leave)) {
  old_ = s.stat_if(path, false);
  if (old_ && old_->has(Attrs::kPerms) && (old_->perms & kTypeMask) == kLink) {
    // A link keeps pointing where it did: the file it leads to gets the bytes.
    try {
      target_ = s.realpath(path);
      old_ = s.stat_if(target_, false);
    } catch (const StatusError&) {
      regular_ = false;  // dangling: written through the link
    }
    if (!old_) regular_ = false;
  }
  if (old_ && (!old_->has(Attrs::kPerms) || (old_->perms & kTypeMask) != kRegular)) regular_ = false;
  if (target_.empty() || target_.back() == '/') regular_ = false;
  if (!regular_ || !old_) return;
  // Whether we may write it (its handle closed again at once) and how many
  // names it has, in one flight.
  Sftp::Ticket probe = s.send_open(target_, Sftp::kWrite, std::nullopt);
  std::optional<unsigned long> links;
  try {
    links = link_count(s, target_);
  } catch (const Error&) {
    s.abandon(probe);
    throw;
  }
  s.wait(probe);
  if (probe->type == 102 /* HANDLE */) s.close_nowait(Sftp::handle_of(*probe));
  // Refused (read-only, someone else's): nothing has changed yet.
  else if (!Sftp::is_status(*probe, Sftp::kNoSuchFile)) Sftp::check_status(*probe);
  same_links_ = links && *links == 1;
}

Replace::~Replace() {
  if (open_) s_.close_nowait(handle_);
  if (tmp_.empty() || finished_) return;
  try {
    if (s_.try_remove(tmp_)) return;
  } catch (...) {
  }
  try {
    leave_(tmp_);
  } catch (...) {
  }
}

bool Replace::begin() {
  if (!regular_ || (!old_ && !s_.has_posix_rename())) return false;
  // The target's permission bits from the start (the server may narrow them
  // by its umask; all of them are set at the end).
  uint32_t mode = old_ && old_->has(Attrs::kPerms) ? old_->perms & 0777 : mode_if_new_;
  for (int tries = 0;; ++tries) {
    std::string name = temp_beside(target_);
    try {
      // CREAT|EXCL: never an existing file, nor a link planted under the name.
      handle_ = s_.open(name, Sftp::kWrite | Sftp::kCreat | Sftp::kExcl, mode);
      tmp_ = name;
      open_ = true;
      return true;
    } catch (const StatusError& e) {
      // A folder we may not write: only in place is left.
      if (e.code() == Sftp::kPermissionDenied) return false;
      if (e.code() != Sftp::kFailure || tries >= 3) throw;  // kFailure: the name was taken
    } catch (const Error&) {
      // No answer: the server may have made the file before the connection
      // went. Its name is random, so it can only be ours.
      tmp_ = name;
      throw;
    }
  }
}

void Replace::commit(uint64_t size, const std::function<void(Writer&)>& resend, std::string& kept) {
  std::string earlier = std::exchange(kept, {});
  try {
    replace(size, resend, kept);
  } catch (const Error&) {
    // A newer complete copy is named to the user: the earlier one is not.
    if (kept.empty()) kept = earlier;
    else if (!earlier.empty()) leave_(earlier);
    throw;
  }
  if (earlier.empty()) return;
  try {
    s_.try_remove(earlier);
  } catch (const Error&) {
    leave_(earlier);
  }
}

void Replace::replace(uint64_t size, const std::function<void(Writer&)>& resend, std::string& kept) {
  bool same = same_links_ && s_.has_posix_rename();
  if (old_) {
    // Owner and group first: a change of owner clears the set-user and
    // set-group bits, which the mode then gives back. All in one flight.
    Sftp::Ticket owner;
    if (old_->has(Attrs::kUidGid)) {
      Attrs a;
      a.flags = Attrs::kUidGid;
      a.uid = old_->uid;
      a.gid = old_->gid;
      owner = s_.send_fsetstat(handle_, a);
    }
    Attrs m;
    m.flags = Attrs::kPerms;
    m.perms = old_->perms & 07777;
    Sftp::Ticket mode = s_.send_fsetstat(handle_, m);
    Sftp::Ticket now = s_.send_fstat(handle_);
    if (owner) {
      s_.wait(owner);
      if (!Sftp::is_status(*owner, Sftp::kOk)) same = false;
    }
    s_.wait(mode);
    if (!Sftp::is_status(*mode, Sftp::kOk)) same = false;
    s_.wait(now);
    Attrs got = Sftp::attrs_of(*now);
    if ((got.has(Attrs::kUidGid) && old_->has(Attrs::kUidGid) && (got.uid != old_->uid || got.gid != old_->gid)) ||
        !got.has(Attrs::kPerms) || (got.perms & 07777) != (old_->perms & 07777))
      same = false;
  }
  open_ = false;
  s_.close(handle_);
  if (same) {
    s_.posix_rename(tmp_, target_);
    finished_ = true;
    return;
  }
  // In place, from the complete copy: the target keeps its old bytes until
  // the copy starts, and is cut to the new length only after it.
  try {
    std::string to =
        s_.open(old_ ? target_ : path_, Sftp::kWrite | Sftp::kCreat, old_ ? old_->perms & 0777 : mode_if_new_);
    struct Closing {
      Sftp& s;
      std::string h;
      bool open = true;
      ~Closing() {
        if (open) s.close_nowait(h);
      }
    } dst{s_, to};
    if (s_.has_copy_data()) {
      Closing src{s_, s_.open(tmp_, Sftp::kRead)};
      Sftp::Ticket copy = s_.send_copy_data(src.h, 0, 0, dst.h, 0);
      s_.wait(copy);
      Sftp::check_status(*copy);
    } else {
      Writer w(s_, dst.h);
      resend(w);
      w.finish();
    }
    Attrs cut;
    cut.flags = Attrs::kSize;
    cut.size = size;
    Sftp::Ticket t = s_.send_fsetstat(dst.h, cut);
    s_.wait(t);
    Sftp::check_status(*t);
    dst.open = false;
    s_.close(dst.h);
  } catch (const Error&) {
    finished_ = true;  // the complete new version: kept for the user
    kept = tmp_;
    throw;
  }
  // The destructor removes the temporary file.
}

}  // namespace velmor::sftp
