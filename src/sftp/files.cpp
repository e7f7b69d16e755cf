#include "sftp/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include "core/error.hpp"
#include "core/inflight.hpp"
#include "fs/fs.hpp"
#include "fs/path.hpp"
#include "sftp/libssh_private.hpp"
#include "sftp/wrapper.hpp"

namespace velmor::sftp {

namespace {

// Reads are sent in chunks of this size (smaller when the server answers
// less), this many at a time: one batch per hold of the I/O lock.
constexpr uint32_t kChunk = 131072;
constexpr size_t kInFlight = 32;
// Writes: one request per round trip in this libssh; OpenSSH's server drops a
// WRITE larger than 256 KiB.
constexpr size_t kWriteChunk = 65536;

struct AttrFree {
  void operator()(sftp_attributes a) const { sftp_attributes_free(a); }
};
using Attrs = std::unique_ptr<sftp_attributes_struct, AttrFree>;

bool has_perms(const sftp_attributes_struct& a) { return (a.flags & SSH_FILEXFER_ATTR_PERMISSIONS) != 0; }

std::optional<uint64_t> size_attr(const sftp_attributes_struct& a) {
  if (a.flags & SSH_FILEXFER_ATTR_SIZE) return a.size;
  return std::nullopt;
}

std::optional<uint64_t> mtime_attr(const sftp_attributes_struct& a) {
  if (a.flags & SSH_FILEXFER_ATTR_ACMODTIME) return uint64_t(a.mtime) * 1000;
  return std::nullopt;
}

// STAT (links followed) or LSTAT of a path, as one locked call.
Attrs stat_path(Conn& c, const std::string& path, bool follow) {
  check_arg(path);
  auto l = c.io();
  sftp_attributes a = follow ? sftp_stat(c.sftp(), path.c_str()) : sftp_lstat(c.sftp(), path.c_str());
  if (!a) throw Error(err(c.sftp()));
  return Attrs(a);
}

// Whether something is at `path` (a link counts, dangling or not). Only "no
// such file" means absent; any other failure is reported.
bool exists(Conn& c, const std::string& path) {
  check_arg(path);
  auto l = c.io();
  sftp_attributes a = sftp_lstat(c.sftp(), path.c_str());
  if (a) {
    sftp_attributes_free(a);
    return true;
  }
  if (sftp_get_error(c.sftp()) == SSH_FX_NO_SUCH_FILE) return false;
  throw Error(err(c.sftp()));
}

// An open remote file; closed (on the server too) when it goes.
class File {
 public:
  File(Conn& c, const std::string& path, int flags, mode_t mode) : c_(c) {
    check_arg(path);
    auto l = c.io();
    f_ = sftp_open(c.sftp(), path.c_str(), flags, mode);
    if (!f_) throw Error(err(c.sftp()));
  }
  ~File() {
    if (f_) {
      auto l = c_.io();
      sftp_close(f_);
    }
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  sftp_file get() const { return f_; }
  // Closes now, reporting a failure (outstanding writes answered).
  void close() {
    auto l = c_.io();
    int rc = sftp_close(f_);
    f_ = nullptr;
    if (rc != SSH_NO_ERROR) throw Error(err(c_.sftp()));
  }

 private:
  Conn& c_;
  sftp_file f_ = nullptr;
};

// Bytes from `start` until end of file or until `limit` bytes, with several
// reads in flight. The I/O lock is held for one batch of requests and their
// replies: libssh queues a reply that another thread's call happens to read,
// and a read then waits for a packet that never comes, so no request may stay
// outstanding while the lock is free.
std::string read_range(Conn& c, sftp_file f, uint64_t start, uint64_t limit, uint64_t size_hint) {
  std::string out;
  if (size_hint) out.reserve(size_t(std::min(limit, size_hint + 1)));
  uint64_t got = 0;  // contiguous bytes read so far
  bool eof = false;
  struct Req {
    int id;
    uint64_t at;  // relative to start
    uint32_t len;
  };
  std::vector<Req> reqs;
  uint32_t chunk = kChunk;
  while (!eof && got < limit) {
    auto l = c.io();
    reqs.clear();
    uint64_t next = got;
    for (size_t i = 0; i < kInFlight && next < limit; ++i) {
      uint32_t len = uint32_t(std::min<uint64_t>(chunk, limit - next));
      sftp_seek64(f, start + next);
      int id = sftp_async_read_begin(f, len);
      if (id < 0) break;
      reqs.push_back(Req{id, next, len});
      next += len;
    }
    if (reqs.empty()) throw Error(err(c.sftp()));
    std::optional<std::string> failure;
    bool gap = false;
    for (const Req& r : reqs) {
      // Every reply is collected, even after an end or a failure, so none is
      // left in libssh's queue.
      libssh_private::clear_eof(f);
      if (out.size() < r.at + r.len) out.resize(size_t(r.at + r.len));
      int n = sftp_async_read(f, out.data() + r.at, r.len, uint32_t(r.id));
      if (failure || eof || gap) continue;
      if (n < 0) {
        failure = err(c.sftp());
      } else if (n == 0) {
        eof = true;
      } else {
        got = r.at + uint64_t(n);
        // A short read leaves a hole before the next reply: ask again from
        // here, in chunks no larger than what the server gives.
        if (uint32_t(n) < r.len) {
          gap = true;
          if (r.len == chunk) chunk = std::max<uint32_t>(uint32_t(n), 4096);
        }
      }
    }
    if (failure) throw Error(*failure);
  }
  out.resize(size_t(got));
  return out;
}

// A folder's entries with their own attributes, in the server's order; names
// that cannot be joined to the folder are left out.
struct Listed {
  std::string name;
  Attrs attrs;
};
std::vector<Listed> read_dir(Conn& c, const std::string& path) {
  check_arg(path);
  sftp_dir d;
  {
    auto l = c.io();
    d = sftp_opendir(c.sftp(), path.c_str());
    if (!d) throw Error(err(c.sftp()));
  }
  std::vector<Listed> out;
  std::optional<std::string> failure;
  for (;;) {
    auto l = c.io();
    sftp_attributes a = sftp_readdir(c.sftp(), d);
    if (!a) {
      if (!sftp_dir_eof(d)) failure = err(c.sftp());
      break;
    }
    Attrs owned(a);
    if (!a->name || !safe_name(a->name)) continue;
    out.push_back(Listed{a->name, std::move(owned)});
  }
  {
    auto l = c.io();
    sftp_closedir(d);
  }
  if (failure) throw Error(*failure);
  return out;
}

std::string owner_text(const sftp_attributes_struct& a) {
  if (a.owner && a.group && *a.owner && *a.group) return std::string(a.owner) + ":" + a.group;
  if (a.flags & SSH_FILEXFER_ATTR_UIDGID) return std::to_string(a.uid) + ":" + std::to_string(a.gid);
  return {};
}

bool byte_less(const std::string& a, const std::string& b) {
  // std::string compares chars, which may be signed: compare as bytes.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

}  // namespace

// ---- attributes and names

bool is_dir(const sftp_attributes_struct& a) { return has_perms(a) && (a.permissions & S_IFMT) == S_IFDIR; }
bool is_link(const sftp_attributes_struct& a) { return has_perms(a) && (a.permissions & S_IFMT) == S_IFLNK; }

bool safe_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// ---- attempts

std::vector<fs::Entry> list(Conn& c, const std::string& path) {
  std::vector<Listed> listed = read_dir(c, path);
  std::vector<fs::Entry> out;
  out.reserve(listed.size());
  for (const Listed& e : listed) {
    if (e.name == ".DS_Store") continue;
    std::string child = fs::join(path, e.name);
    bool dir;
    if (is_link(*e.attrs)) {
      // A link counts as what it points to; a dangling one is a file.
      auto l = c.io();
      sftp_attributes t = sftp_stat(c.sftp(), child.c_str());
      dir = t && is_dir(*t);
      if (t) sftp_attributes_free(t);
    } else {
      dir = is_dir(*e.attrs);
    }
    out.push_back(fs::Entry{e.name, std::move(child), dir});
  }
  fs::Entry::sort(out);
  return out;
}

uint64_t size_of(Conn& c, const std::string& path) {
  Attrs a = stat_path(c, path, true);
  return size_attr(*a).value_or(0);
}

uint64_t mtime(Conn& c, const std::string& path) {
  Attrs a = stat_path(c, path, true);
  return mtime_attr(*a).value_or(0);
}

std::string read_all(Conn& c, const std::string& path, uint64_t limit, uint64_t size_hint) {
  File f(c, path, O_RDONLY, 0);
  std::string bytes = read_range(c, f.get(), 0, limit, size_hint);
  return bytes;
}

fs::FileContent read_text(Conn& c, const std::string& path) {
  Attrs a = stat_path(c, path, true);
  std::optional<uint64_t> size = size_attr(*a);
  if (size && *size > fs::kEditorLimit) throw Error(fs::trop_gros(size));
  // One byte past the limit: a file that grew meanwhile is refused by the codec.
  std::string bytes = read_all(c, path, fs::kEditorLimit + 1, size.value_or(0));
  return fs::decode_text(std::move(bytes), mtime_attr(*a).value_or(0));
}

fs::Extrait read_part(Conn& c, const std::string& path, bool fin) {
  File f(c, path, O_RDONLY, 0);
  std::optional<uint64_t> size;
  {
    auto l = c.io();
    sftp_attributes a = sftp_fstat(f.get());
    if (!a) throw Error(err(c.sftp()));
    size = size_attr(*a);
    sftp_attributes_free(a);
  }
  // Without a size there is no end to start from: the head is read and
  // reported as the head.
  bool tail = fin && size.has_value();
  uint64_t start = tail && *size > kWindow ? *size - kWindow : 0;
  std::string w = read_range(c, f.get(), start, kWindow, size ? std::min(*size, kWindow) : 0);
  bool whole = size ? w.size() >= *size : w.size() < kWindow;
  if (!whole) fs::cut_to_lines(w, tail);
  fs::FileContent text = fs::decode_text(std::move(w), 0);
  return fs::Extrait{std::move(text.content), std::move(text.encoding), size, tail};
}

void ecrire(Conn& c, const std::string& path, const std::string& bytes) {
  File f(c, path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  size_t done = 0;
  while (done < bytes.size()) {
    size_t n = std::min(kWriteChunk, bytes.size() - done);
    auto l = c.io();
    ssize_t w = sftp_write(f.get(), bytes.data() + done, n);
    if (w < 0) throw Error(err(c.sftp()));
    done += size_t(w);
  }
  f.close();
}

uint64_t write_attempt(Conn& c, const std::string& path, const std::string& bytes,
                       std::optional<uint64_t> expected_mtime) {
  if (expected_mtime) {
    std::optional<uint64_t> now;
    // A file removed on the server since it was opened is written again.
    try {
      now = mtime(c, path);
    } catch (const Error&) {
    }
    if (now && *now != *expected_mtime) throw Error(fs::kConflit);
  }
  ecrire(c, path, bytes);
  return mtime(c, path);
}

void create_file(Conn& c, const std::string& path) {
  if (exists(c, path)) throw Error(fs::kExisteDeja);
  // Exclusive: a file that appeared since the test is never truncated.
  try {
    File f(c, path, O_WRONLY | O_CREAT | O_EXCL, 0666);
    f.close();
  } catch (const Error&) {
    if (exists(c, path)) throw Error(fs::kExisteDeja);
    throw;
  }
}

void create_dir(Conn& c, const std::string& path) {
  check_arg(path);
  auto l = c.io();
  if (sftp_mkdir(c.sftp(), path.c_str(), 0777) != 0) throw Error(err(c.sftp()));
}

void rename_path(Conn& c, const std::string& from, const std::string& to) {
  check_arg(from);
  if (exists(c, to)) throw Error(fs::kExisteDeja);
  auto l = c.io();
  if (sftp_rename(c.sftp(), from.c_str(), to.c_str()) != 0) throw Error(err(c.sftp()));
}

fs::FileInfo info(Conn& c, const std::string& path) {
  Attrs a = stat_path(c, path, true);
  fs::FileInfo out;
  out.is_dir = is_dir(*a);
  if (!out.is_dir) out.size = size_attr(*a);
  out.modified = mtime_attr(*a);
  if (has_perms(*a)) out.mode = fs::mode_text(a->permissions);
  std::string owner = owner_text(*a);
  if (!owner.empty()) out.owner = std::move(owner);
  if (out.is_dir) {
    try {
      out.items = read_dir(c, path).size();
    } catch (const Error&) {
    }
  }
  return out;
}

void delete_path(Conn& c, const std::string& path) {
  Attrs top = stat_path(c, path, false);
  auto remove = [&](const std::string& p) {
    auto l = c.io();
    if (sftp_unlink(c.sftp(), p.c_str()) != 0) throw Error(err(c.sftp()));
  };
  if (!is_dir(*top)) {
    remove(path);
    return;
  }
  std::vector<std::string> stack{path};
  std::vector<std::string> listed;
  while (!stack.empty()) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    for (const Listed& e : read_dir(c, dir)) {
      std::string child = fs::join(dir, e.name);
      // The entry's own attributes: a link is removed as a link, never entered.
      if (is_dir(*e.attrs)) stack.push_back(std::move(child));
      else remove(child);
    }
    listed.push_back(std::move(dir));
  }
  for (auto it = listed.rbegin(); it != listed.rend(); ++it) {
    auto l = c.io();
    if (sftp_rmdir(c.sftp(), it->c_str()) != 0) throw Error(err(c.sftp()));
  }
}

std::vector<WalkEntry> walk_step(Conn& c, const std::string& folder) {
  std::vector<WalkEntry> out;
  for (const Listed& e : read_dir(c, folder)) {
    if (e.name == ".DS_Store" || is_link(*e.attrs)) continue;
    out.push_back(WalkEntry{fs::join(folder, e.name), is_dir(*e.attrs), size_attr(*e.attrs).value_or(0)});
  }
  std::sort(out.begin(), out.end(), [](const WalkEntry& a, const WalkEntry& b) {
    if (a.path != b.path) return byte_less(a.path, b.path);
    if (a.is_dir != b.is_dir) return a.is_dir < b.is_dir;
    return a.size < b.size;
  });
  return out;
}

// ---- through the wrapper

std::vector<fs::Entry> sftp_list(App& app, Sftps& s, uint32_t conn, const std::string& path) {
  return run(app, s, conn, [&](std::shared_ptr<Conn> c) { return list(*c, path); });
}

fs::FileContent sftp_read(App& app, Sftps& s, uint32_t conn, const std::string& path) {
  return run(app, s, conn, [&](std::shared_ptr<Conn> c) { return read_text(*c, path); });
}

fs::Extrait sftp_read_part(App& app, Sftps& s, uint32_t conn, const std::string& path, bool fin) {
  return run(app, s, conn, [&](std::shared_ptr<Conn> c) { return read_part(*c, path, fin); });
}

std::string sftp_read_bytes(App& app, Sftps& s, uint32_t conn, const std::string& path) {
  uint64_t size = run(app, s, conn, [&](std::shared_ptr<Conn> c) { return size_of(*c, path); });
  if (size > kPreviewLimit) throw Error(fs::kTropGrosApercu);
  // A file that grew since the probe is read no further than the limit.
  std::string out = run(app, s, conn, [&](std::shared_ptr<Conn> c) {
    return read_all(*c, path, kPreviewLimit + 1, size);
  });
  if (out.size() > kPreviewLimit) throw Error(fs::kTropGrosApercu);
  return out;
}

std::string bytes(App& app, Sftps& s, uint32_t conn, const std::string& path) {
  return run(app, s, conn, [&](std::shared_ptr<Conn> c) { return read_all(*c, path, kNoLimit); });
}

uint64_t sftp_write(App& app, Sftps& s, uint32_t conn, const std::string& path, std::string content,
                    const std::string& encoding, std::optional<uint64_t> expected_mtime) {
  std::string data = fs::encode_text(std::move(content), encoding);
  // Quitting waits for a save under way.
  inflight::Guard busy;
  return run(app, s, conn, [&](std::shared_ptr<Conn> c) { return write_attempt(*c, path, data, expected_mtime); });
}

void sftp_create_file(App& app, Sftps& s, uint32_t conn, const std::string& path) {
  run(app, s, conn, [&](std::shared_ptr<Conn> c) { create_file(*c, path); });
}

void sftp_create_dir(App& app, Sftps& s, uint32_t conn, const std::string& path) {
  run(app, s, conn, [&](std::shared_ptr<Conn> c) { create_dir(*c, path); });
}

void sftp_rename(App& app, Sftps& s, uint32_t conn, const std::string& from, const std::string& to) {
  run(app, s, conn, [&](std::shared_ptr<Conn> c) { rename_path(*c, from, to); });
}

void sftp_delete(App& app, Sftps& s, uint32_t conn, const std::string& path) {
  run(app, s, conn, [&](std::shared_ptr<Conn> c) { delete_path(*c, path); });
}

fs::FileInfo info(App& app, Sftps& s, uint32_t conn, const std::string& path) {
  return run(app, s, conn, [&](std::shared_ptr<Conn> c) { return info(*c, path); });
}

std::vector<transfert::Item> walk(App& app, Sftps& s, uint32_t conn, const std::string& path, bool dir) {
  std::vector<transfert::Item> out;
  if (!dir) {
    uint64_t size = run(app, s, conn, [&](std::shared_ptr<Conn> c) { return size_of(*c, path); });
    out.push_back(transfert::Item{path, {}, size, false});
    return out;
  }
  out.push_back(transfert::Item{path, {}, 0, true});
  std::vector<std::string> stack{path};
  while (!stack.empty()) {
    std::string folder = std::move(stack.back());
    stack.pop_back();
    auto step = run(app, s, conn, [&](std::shared_ptr<Conn> c) { return walk_step(*c, folder); });
    for (WalkEntry& e : step) {
      if (e.is_dir) stack.push_back(e.path);
      out.push_back(transfert::Item{std::move(e.path), {}, e.size, e.is_dir});
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const transfert::Item& a, const transfert::Item& b) { return byte_less(a.source, b.source); });
  return out;
}

}  // namespace velmor::sftp
