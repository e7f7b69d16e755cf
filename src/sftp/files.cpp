#include "sftp/files.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <thread>
#include <utility>

#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/inflight.hpp"
#include "fs/atomic.hpp"
#include "fs/fs.hpp"
#include "fs/path.hpp"
#include "sftp/reader.hpp"
#include "sftp/replace.hpp"
#include "sftp/transfer.hpp"
#include "sftp/wrapper.hpp"

namespace velmor::sftp {

namespace {

// Folders listed at once by a walk, and removals in flight.
constexpr size_t kFoldersAtOnce = 64;
constexpr size_t kRemovalsAtOnce = 64;
constexpr const char* kIncomplete = "Enregistrement interrompu : le fichier distant est peut-être incomplet. ";

std::optional<uint64_t> size_attr(const Attrs& a) {
  if (a.has(Attrs::kSize)) return a.size;
  return std::nullopt;
}

std::optional<uint64_t> mtime_attr(const Attrs& a) {
  if (a.has(Attrs::kTimes)) return uint64_t(a.mtime) * 1000;
  return std::nullopt;
}

// Whether something is at `path` (a link counts, dangling or not). Only "no
// such file" means absent; any other failure is reported.
bool exists(Conn& c, const std::string& path) {
  check_arg(path);
  return c.sftp().stat_if(path, false).has_value();
}

// An open remote file; closed (without waiting) unless closed properly.
struct Handle {
  Sftp& s;
  std::string h;
  bool open = true;
  ~Handle() {
    if (open) s.close_nowait(h);
  }
  void close() {
    open = false;
    s.close(h);
  }
};

// Up to `limit` bytes of an open file from `start`, many reads in flight.
// With the size known, the bytes go straight into the result and one more
// read in the same flight tells whether the file grew meanwhile.
std::string read_range(Sftp& s, const std::string& handle, uint64_t start, uint64_t limit,
                       std::optional<uint64_t> size_hint) {
  std::string out;
  uint64_t from = start;
  if (size_hint) {
    uint64_t want = std::min(limit, *size_hint);
    out.resize(size_t(want));
    std::string past;
    bool probe = limit > want;
    uint64_t got =
        read_into(s, handle, start, ReadDest{reinterpret_cast<uint8_t*>(out.data())}, want, probe ? &past : nullptr);
    out.resize(size_t(got));
    if (got < want || past.empty()) return out;
    out.append(past, 0, size_t(std::min<uint64_t>(past.size(), limit - got)));
    if (out.size() >= limit) return out;
    from = start + out.size();
  }
  Reader r(s, handle, from, limit - out.size(), size_hint ? std::optional<uint64_t>(from) : std::nullopt);
  constexpr size_t kStep = 1u << 20;
  for (;;) {
    size_t at = out.size();
    out.resize(at + kStep);
    size_t n = r.read(out.data() + at, kStep);
    out.resize(at + n);
    if (n == 0) break;
  }
  return out;
}

// A folder's entries that can be joined to it, in the server's order.
std::vector<Name> read_dir(Conn& c, const std::string& path) {
  check_arg(path);
  std::vector<Name> all = c.sftp().list(path);
  all.erase(std::remove_if(all.begin(), all.end(), [](const Name& n) { return !safe_name(n.name); }), all.end());
  return all;
}

std::string owner_text(const Attrs& a) {
  if (a.has(Attrs::kUidGid)) return std::to_string(a.uid) + ":" + std::to_string(a.gid);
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

bool is_dir(const Attrs& a) { return a.has(Attrs::kPerms) && (a.perms & S_IFMT) == S_IFDIR; }
bool is_link(const Attrs& a) { return a.has(Attrs::kPerms) && (a.perms & S_IFMT) == S_IFLNK; }

bool safe_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// ---- attempts

std::vector<fs::Entry> list(Conn& c, const std::string& path) {
  std::vector<Name> listed = read_dir(c, path);
  Sftp& s = c.sftp();
  // A link counts as what it points to: all of them asked at once.
  std::vector<Sftp::Ticket> targets(listed.size());
  for (size_t i = 0; i < listed.size(); ++i)
    if (listed[i].name != ".DS_Store" && is_link(listed[i].attrs))
      targets[i] = s.send_stat(fs::join(path, listed[i].name), true);
  std::vector<fs::Entry> out;
  out.reserve(listed.size());
  for (size_t i = 0; i < listed.size(); ++i) {
    const Name& e = listed[i];
    if (e.name == ".DS_Store") continue;
    bool dir = is_dir(e.attrs);
    if (targets[i]) {
      s.wait(targets[i]);
      // A dangling link is a file.
      dir = targets[i]->type == 105 /* ATTRS */ && is_dir(Sftp::attrs_of(*targets[i]));
    }
    out.push_back(fs::Entry{e.name, fs::join(path, e.name), dir});
  }
  fs::Entry::sort(out);
  return out;
}

uint64_t size_of(Conn& c, const std::string& path) {
  check_arg(path);
  return size_attr(c.sftp().stat(path)).value_or(0);
}

uint64_t mtime(Conn& c, const std::string& path) {
  check_arg(path);
  return mtime_attr(c.sftp().stat(path)).value_or(0);
}

std::string read_all(Conn& c, const std::string& path, uint64_t limit, uint64_t size_hint) {
  check_arg(path);
  Sftp& s = c.sftp();
  Handle f{s, s.open(path, Sftp::kRead)};
  std::string bytes = read_range(s, f.h, 0, limit, size_hint ? std::optional<uint64_t>(size_hint) : std::nullopt);
  f.open = false;
  s.close_nowait(f.h);  // every byte is here: the close is not waited for
  return bytes;
}

namespace {

// STAT and OPEN for reading, sent together: one round trip before the bytes.
// The STAT's failure comes first, as when they went one after the other; a
// file opened meanwhile is closed.
std::pair<Attrs, std::string> stat_open(Sftp& s, const std::string& path) {
  Sftp::Ticket st = s.send_stat(path, true);
  Sftp::Ticket op = s.send_open(path, Sftp::kRead, std::nullopt);
  std::optional<std::string> handle;
  auto opened = [&] {
    s.wait(op);
    handle = Sftp::handle_of(*op);
  };
  Attrs a;
  try {
    s.wait(st);
    a = Sftp::attrs_of(*st);
    opened();
  } catch (const Error&) {
    try {
      if (!handle) opened();
    } catch (const Error&) {
    }
    if (handle) s.close_nowait(*handle);
    throw;
  }
  return {a, *handle};
}

// A memory file that can be sealed; closed unless handed on.
struct MemFile {
  Fd fd{::memfd_create("velmor-answer", MFD_CLOEXEC | MFD_ALLOW_SEALING)};
  MemFile() {
    if (!fd.valid()) throw Error(fs::err(errno));
  }
  void put(const void* data, size_t n, uint64_t at) {
    auto* p = static_cast<const char*>(data);
    while (n > 0) {
      ssize_t w = ::pwrite(fd.get(), p, n, off_t(at));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) throw Error(fs::err(w < 0 ? errno : ENOSPC));
      p += w;
      at += uint64_t(w);
      n -= size_t(w);
    }
  }
};

}  // namespace

Answer read_sealed(Conn& c, const std::string& path, uint64_t limit, Early* early) {
  check_arg(path);
  Sftp& s = c.sftp();
  auto [a, handle] = stat_open(s, path);
  Handle f{s, handle};
  uint64_t size = size_attr(a).value_or(0);
  if (size > limit) throw Error(fs::kTropGrosApercu);
  MemFile m;
  // The connection's thread writes each answer at its offset, and one READ
  // past the size tells whether the file grew meanwhile.
  std::string past;
  // The page may copy each part as soon as it is here (see Early).
  std::function<void(uint64_t)> done = [early](uint64_t n) { early->progress(n); };
  bool taken = early && size > 0 && early->start(m.fd.get(), size);
  uint64_t got = read_into(s, f.h, 0, ReadDest{nullptr, m.fd.get(), taken ? &done : nullptr}, size, &past);
  if (got == size && !past.empty()) {
    m.put(past.data(), past.size(), got);
    got += past.size();
    // Grown: read on to one byte past the limit.
    if (got <= limit) {
      Reader r(s, f.h, got, limit + 1 - got, got);
      std::unique_ptr<char[]> buf(new char[1u << 20]);
      while (size_t n = r.read(buf.get(), 1u << 20)) {
        m.put(buf.get(), n, got);
        got += n;
      }
    }
  }
  f.open = false;
  s.close_nowait(f.h);  // every byte is here: the close is not waited for
  if (got > limit) throw Error(fs::kTropGrosApercu);
  // The page reads exactly these bytes: nothing may change them from here on.
  if (::ftruncate(m.fd.get(), off_t(got)) != 0) throw Error(fs::err(errno));
  // The page process may still be copying the last parts (see Early): its
  // reads hold those pages a moment, and the seal is refused until they end.
  for (int tries = 0;
       ::fcntl(m.fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0;) {
    if (errno != EBUSY || !taken || ++tries > 50) throw Error(fs::err(errno));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Answer out = Answer::file(m.fd.release(), got);
  return out;
}

fs::FileContent read_text(Conn& c, const std::string& path) {
  check_arg(path);
  Sftp& s = c.sftp();
  auto [a, handle] = stat_open(s, path);
  Handle f{s, handle};
  std::optional<uint64_t> size = size_attr(a);
  if (size && *size > fs::kEditorLimit) throw Error(fs::trop_gros(size));
  // One byte past the limit: a file that grew meanwhile is refused by the codec.
  std::string bytes = read_range(s, f.h, 0, fs::kEditorLimit + 1, size && *size ? size : std::nullopt);
  f.open = false;
  s.close_nowait(f.h);  // every byte is here: the close is not waited for
  return fs::decode_text(std::move(bytes), mtime_attr(a).value_or(0));
}

fs::Extrait read_part(Conn& c, const std::string& path, bool fin) {
  check_arg(path);
  Sftp& s = c.sftp();
  Handle f{s, s.open(path, Sftp::kRead)};
  std::optional<uint64_t> size = size_attr(s.fstat(f.h));
  // Without a size there is no end to start from: the head is read and
  // reported as the head.
  bool tail = fin && size.has_value();
  uint64_t start = tail && *size > kWindow ? *size - kWindow : 0;
  std::string w = read_range(s, f.h, start, kWindow,
                             size ? std::optional<uint64_t>(std::min(*size - start, kWindow)) : std::nullopt);
  f.close();
  bool whole = size ? w.size() >= *size : w.size() < kWindow;
  if (!whole) fs::cut_to_lines(w, tail);
  fs::FileContent text = fs::decode_text(std::move(w), 0);
  return fs::Extrait{std::move(text.content), std::move(text.encoding), size, tail};
}

uint64_t write_attempt(Conn& c, const std::string& path, const std::string& bytes,
                       std::optional<uint64_t> expected_mtime, bool& touched, std::vector<std::string>& left,
                       std::string& kept) {
  check_arg(path);
  Sftp& s = c.sftp();
  if (expected_mtime && !touched) {
    std::optional<uint64_t> now;
    // A file removed on the server since it was opened is written again.
    try {
      now = mtime(c, path);
    } catch (const Error&) {
    }
    if (now && *now != *expected_mtime) throw Error(fs::kConflit);
  }
  Replace r(s, path, new_file_mode(), [&left](const std::string& p) { left.push_back(p); });
  if (r.begin()) {
    {
      Writer w(s, r.handle());
      w.write(0, bytes.data(), bytes.size());
      w.finish();
    }
    touched = true;
    r.commit(
        bytes.size(), [&](Writer& w) { w.write(0, bytes.data(), bytes.size()); }, kept);
    return mtime(c, path);
  }

  // In place, with no copy beside it: the file is truncated, then written.
  std::string handle = s.open(path, Sftp::kWrite | Sftp::kCreat | Sftp::kTrunc, new_file_mode());
  touched = true;
  Handle f{s, handle};
  try {
    Writer w(s, f.h);
    w.write(0, bytes.data(), bytes.size());
    w.finish();
    f.close();
  } catch (const Error& e) {
    throw Error(kIncomplete + std::string(e.text()));
  }
  return mtime(c, path);
}

void create_file(Conn& c, const std::string& path) {
  if (exists(c, path)) throw Error(fs::kExisteDeja);
  Sftp& s = c.sftp();
  // Exclusive: a file that appeared since the test is never truncated.
  try {
    s.close(s.open(path, Sftp::kWrite | Sftp::kCreat | Sftp::kExcl, new_file_mode()));
  } catch (const Error&) {
    if (exists(c, path)) throw Error(fs::kExisteDeja);
    throw;
  }
}

void create_dir(Conn& c, const std::string& path) {
  check_arg(path);
  try {
    c.sftp().mkdir(path);
  } catch (const StatusError& e) {
    // Servers answer an existing name with a bare "Failure".
    if (e.code() != Sftp::kNoSuchFile && exists(c, path)) throw Error(fs::kExisteDeja);
    throw;
  }
}

void rename_path(Conn& c, const std::string& from, const std::string& to) {
  check_arg(from);
  if (exists(c, to)) throw Error(fs::kExisteDeja);
  c.sftp().rename(from, to);
}

fs::FileInfo info(Conn& c, const std::string& path) {
  check_arg(path);
  Attrs a = c.sftp().stat(path);
  fs::FileInfo out;
  out.is_dir = is_dir(a);
  if (!out.is_dir) out.size = size_attr(a);
  out.modified = mtime_attr(a);
  if (a.has(Attrs::kPerms)) out.mode = fs::mode_text(a.perms);
  std::string owner = owner_text(a);
  if (!owner.empty()) out.owner = std::move(owner);
  if (out.is_dir) {
    try {
      out.items = read_dir(c, path).size();
    } catch (const Error&) {
    }
  }
  return out;
}

std::vector<Found> tree(Conn& c, const std::string& root) {
  check_arg(root);
  Sftp& s = c.sftp();
  // One folder being read: its OPENDIR, then READDIRs until the end.
  struct Dir {
    std::string path;
    size_t depth;
    std::string handle;
    bool eof = false;
    size_t reading = 0;  // READDIRs in flight
  };
  // Replies come in the order of the requests: the oldest one is waited for.
  struct Op {
    std::shared_ptr<Dir> dir;
    bool open;
    Sftp::Ticket t;
  };
  std::vector<Found> out;
  std::deque<std::pair<std::string, size_t>> todo{{root, 1}};
  std::deque<Op> ops;
  size_t active = 0;
  uint64_t listed = 0;
  std::optional<std::string> failure;
  auto start = [&] {
    while (!failure && active < kFoldersAtOnce && !todo.empty()) {
      auto d = std::make_shared<Dir>();
      d->path = std::move(todo.front().first);
      d->depth = todo.front().second;
      todo.pop_front();
      ops.push_back(Op{d, true, s.send_opendir(d->path)});
      ++active;
    }
  };
  start();
  while (!ops.empty()) {
    Op op = std::move(ops.front());
    ops.pop_front();
    Dir& d = *op.dir;
    if (!op.open) --d.reading;
    try {
      s.wait(op.t);
      if (!failure) {
        if (op.open) {
          d.handle = Sftp::handle_of(*op.t);
          for (int i = 0; i < 2; ++i, ++d.reading) ops.push_back(Op{op.dir, false, s.send_readdir(d.handle)});
          continue;
        }
        std::vector<Name> names;
        if (!d.eof && Sftp::names_of(*op.t, names)) {
          for (Name& n : names) {
            if (!safe_name(n.name)) continue;
            std::string p = fs::join(d.path, n.name);
            if (is_dir(n.attrs)) todo.emplace_back(p, d.depth + 1);
            out.push_back(Found{std::move(p), n.attrs, d.depth});
          }
          listed += op.t->body.size();
          check_listing(out.size() + todo.size(), listed);
          // Two READDIRs in flight, sent again once both are back: a folder
          // that fits in one answer ends with the second, a round trip
          // after its opening.
          if (d.reading == 0)
            for (; d.reading < 2; ++d.reading) ops.push_back(Op{op.dir, false, s.send_readdir(d.handle)});
        } else {
          d.eof = true;
        }
        if (d.eof && d.reading == 0) {
          s.close_nowait(d.handle);
          --active;
          start();
        }
        continue;
      }
    } catch (const Error& e) {
      if (!failure) failure = e.text();
    }
    // After a failure: what is still in flight is collected, handles closed.
    if (op.open) {
      if (op.t->done && op.t->type == 102 /* HANDLE */) s.close_nowait(Sftp::handle_of(*op.t));
    } else if (d.reading == 0 && !d.eof) {
      d.eof = true;
      s.close_nowait(d.handle);
    }
  }
  if (failure) throw Error(*failure);
  return out;
}

void delete_path(Conn& c, const std::string& path) {
  check_arg(path);
  Sftp& s = c.sftp();
  Attrs top = s.lstat(path);
  if (!is_dir(top)) {
    s.remove(path);
    return;
  }
  // Everything is listed before anything goes. The entries' own attributes:
  // a link is removed as a link, never entered.
  std::vector<Found> all = tree(c, path);
  auto settle = [&](std::deque<Sftp::Ticket>& q) {
    Sftp::Ticket t = q.front();
    q.pop_front();
    s.wait(t);
    Sftp::check_status(*t);
  };
  std::deque<Sftp::Ticket> q;
  std::optional<std::string> failure;
  for (const Found& f : all) {
    if (is_dir(f.attrs)) continue;
    if (q.size() >= kRemovalsAtOnce) {
      try {
        settle(q);
      } catch (const Error& e) {
        if (!failure) failure = e.text();
      }
    }
    q.push_back(s.send_remove(f.path));
  }
  while (!q.empty()) {
    try {
      settle(q);
    } catch (const Error& e) {
      if (!failure) failure = e.text();
    }
  }
  if (failure) throw Error(*failure);
  // Folders deepest first; one depth at a time, so a folder goes only once
  // its subfolders have.
  size_t deepest = 0;
  for (const Found& f : all) deepest = std::max(deepest, f.depth);
  for (size_t depth = deepest; depth >= 1; --depth) {
    for (const Found& f : all)
      if (f.depth == depth && is_dir(f.attrs)) q.push_back(s.send_rmdir(f.path));
    while (!q.empty()) {
      try {
        settle(q);
      } catch (const Error& e) {
        if (!failure) failure = e.text();
      }
    }
    if (failure) throw Error(*failure);
  }
  s.rmdir(path);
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

Answer sftp_read_bytes(App& app, Sftps& s, uint32_t conn, const std::string& path, Early* early) {
  return run(app, s, conn, [&](std::shared_ptr<Conn> c) { return read_sealed(*c, path, kPreviewLimit, early); });
}

std::string bytes(App& app, Sftps& s, uint32_t conn, const std::string& path) {
  return run(app, s, conn, [&](std::shared_ptr<Conn> c) { return read_all(*c, path, kNoLimit); });
}

uint64_t sftp_write(App& app, Sftps& s, uint32_t conn, const std::string& path, std::string content,
                    const std::string& encoding, std::optional<uint64_t> expected_mtime) {
  std::string data = fs::encode_text(std::move(content), encoding);
  // Quitting waits for a save under way.
  inflight::Guard busy;
  bool touched = false;
  std::string kept;  // the complete new version, where a cut in-place copy left it
  try {
    return run(app, s, conn, [&](std::shared_ptr<Conn> c) {
      clear_left_behind(s, conn, c->sftp());
      std::vector<std::string> left;
      try {
        uint64_t done = write_attempt(*c, path, data, expected_mtime, touched, left, kept);
        for (const std::string& p : left) leave_behind(s, conn, p);
        return done;
      } catch (...) {
        for (const std::string& p : left) leave_behind(s, conn, p);
        throw;
      }
    });
  } catch (const Error& e) {
    if (kept.empty()) throw;
    throw Error(kept_text(kept, e.text()));
  }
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

std::vector<copie::Item> walk(App& app, Sftps& s, uint32_t conn, const std::string& path, bool dir) {
  std::vector<copie::Item> out;
  if (!dir) {
    uint64_t size = run(app, s, conn, [&](std::shared_ptr<Conn> c) { return size_of(*c, path); });
    out.push_back(copie::Item{path, {}, size, false});
    return out;
  }
  std::vector<Found> found = run(app, s, conn, [&](std::shared_ptr<Conn> c) { return tree(*c, path); });
  out.push_back(copie::Item{path, {}, 0, true});
  for (Found& f : found) {
    // Links are left out; so is ".DS_Store" (and what is below such a name).
    // The part below the walked path starts with "/" or not, as the caller
    // ended the path with one or not: each name there is tested alone.
    std::string below = "/" + f.path.substr(path.size()) + "/";
    if (is_link(f.attrs) || below.find("/.DS_Store/") != std::string::npos) continue;
    bool d = is_dir(f.attrs);
    out.push_back(copie::Item{std::move(f.path), {}, d ? 0 : size_attr(f.attrs).value_or(0), d});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const copie::Item& a, const copie::Item& b) { return byte_less(a.source, b.source); });
  return out;
}

}  // namespace velmor::sftp
