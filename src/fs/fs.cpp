#include "fs/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/fd.hpp"
#include "core/inflight.hpp"
#include "core/paths.hpp"
#include "fs/atomic.hpp"
#include "fs/path.hpp"

namespace velmor::fs {

namespace {

const char* cpath(const std::string& path) {
  if (path.find('\0') != std::string::npos) throw Error(kNulInPath);
  return path.c_str();
}

uint64_t to_ms(const struct timespec& t) {
  // A time before the epoch has no unsigned value.
  if (t.tv_sec < 0) throw Error("second time provided was later than self");
  return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1000000;
}

// Reads at most `limit` bytes from the current position.
std::string read_up_to(int fd, uint64_t limit, uint64_t hint) {
  std::string buf;
  buf.resize(static_cast<size_t>(std::min(limit, hint ? hint : uint64_t(65536))));
  size_t got = 0;
  for (;;) {
    if (got == buf.size()) {
      if (got >= limit) break;
      buf.resize(static_cast<size_t>(std::min<uint64_t>(limit, std::max<size_t>(buf.size() * 2, 65536))));
    }
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(cause_text(errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  return buf;
}

// Opens a regular file for reading and takes its metadata. The open never
// waits (a pipe without a writer, a terminal, a device) and gives no
// controlling terminal; anything but a regular file is refused before a read.
Fd open_regular(const std::string& path, struct stat& st) {
  const char* p = cpath(path);
  Fd f(::open(p, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!f.valid()) {
    int e = errno;
    // A socket cannot be opened at all.
    if (e == ENXIO && ::stat(p, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) throw Error(kPasOrdinaire);
    throw Error(cause_text(e));
  }
  if (::fstat(f.get(), &st) != 0) throw Error(cause_text(errno));
  if (S_ISDIR(st.st_mode)) throw Error(err(EISDIR));
  if (!S_ISREG(st.st_mode)) throw Error(kPasOrdinaire);
  // Reads of the file itself may wait as usual.
  int fl = ::fcntl(f.get(), F_GETFL);
  if (fl >= 0) ::fcntl(f.get(), F_SETFL, fl & ~O_NONBLOCK);
  return f;
}

std::function<void(const std::string&)>& before_read() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

}  // namespace

uint64_t mtime_of(const std::string& path) {
  struct stat st;
  if (::stat(cpath(path), &st) != 0) throw Error(cause_text(errno));
  return to_ms(st.st_mtim);
}

std::vector<Entry> read_entries(const std::string& path) {
  const char* p = cpath(path);
  DIR* d = ::opendir(p);
  if (!d) throw Error(cause_text(errno));
  int dfd = ::dirfd(d);
  std::vector<Entry> out;
  while (struct dirent* de = ::readdir(d)) {
    const char* n = de->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    if (std::strcmp(n, ".DS_Store") == 0) continue;
    bool is_dir;
    if (de->d_type == DT_DIR) {
      is_dir = true;
    } else if (de->d_type == DT_LNK || de->d_type == DT_UNKNOWN) {
      // Links count as what they point to; a dangling one is a file.
      struct stat st;
      is_dir = ::fstatat(dfd, n, &st, 0) == 0 && S_ISDIR(st.st_mode);
    } else {
      is_dir = false;
    }
    std::string name = valid_utf8(n);
    std::string full = join(path, n);
    out.push_back(Entry{std::move(name), valid_utf8(full), is_dir});
  }
  ::closedir(d);
  Entry::sort(out);
  return out;
}

FileContent read_file(const std::string& path) {
  // The time comes from the open file before its bytes: a change that lands
  // while they are read makes the file newer than the time handed out, so the
  // next save sees a conflict instead of overwriting it.
  struct stat st;
  Fd f = open_regular(path, st);
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size > kEditorLimit) throw Error(trop_gros(size));
  uint64_t m = to_ms(st.st_mtim);
  if (before_read()) before_read()(path);
  // One byte past the size lets a file that grew meanwhile be seen.
  std::string bytes = read_up_to(f.get(), kEditorLimit + 1, std::min(kEditorLimit + 1, size + 1));
  return decode_text(std::move(bytes), m);
}

Extrait read_part(const std::string& path, bool fin) {
  struct stat st;
  Fd f = open_regular(path, st);
  uint64_t size = static_cast<uint64_t>(st.st_size);
  uint64_t start = fin && size >= kWindow ? size - kWindow : 0;
  if (::lseek(f.get(), static_cast<off_t>(start), SEEK_SET) < 0) throw Error(cause_text(errno));
  std::string w = read_up_to(f.get(), kWindow, std::min(size, kWindow));
  f.reset();
  if (w.size() < size) {
    cut_to_lines(w, fin);
  }
  FileContent c = decode_text(std::move(w), 0);
  return Extrait{std::move(c.content), std::move(c.encoding), size, fin};
}

std::string read_bytes(const std::string& path) {
  struct stat st;
  Fd f = open_regular(path, st);
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size > kBytesLimit) throw Error(kTropGrosApercu);
  // One byte past the size lets a file that grew meanwhile be seen.
  std::string bytes = read_up_to(f.get(), kBytesLimit + 1, std::min(kBytesLimit + 1, size + 1));
  if (bytes.size() > kBytesLimit) throw Error(kTropGrosApercu);
  return bytes;
}

uint64_t write_file(const std::string& path, std::string content, const std::string& encoding,
                    std::optional<uint64_t> expected_mtime) {
  const char* p = cpath(path);
  if (expected_mtime) {
    struct stat st;
    // A file deleted or moved away meanwhile is simply written again.
    if (::stat(p, &st) == 0 && mtime_of(path) != *expected_mtime) throw Error(kConflit);
  }
  std::string bytes = encode_text(std::move(content), encoding);
  atomic_write(path, bytes, 0666);
  return mtime_of(path);
}

void create_file(const std::string& path) {
  int fd = ::open(cpath(path), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) throw Error(cause_text(errno));
  ::close(fd);
}

void create_dir(const std::string& path) {
  if (::mkdir(cpath(path), 0777) != 0) throw Error(cause_text(errno));
}

void rename_path(const std::string& from, const std::string& to) {
  const char* f = cpath(from);
  const char* t = cpath(to);
  struct stat st;
  // lstat: a dangling link at the destination is something too.
  if (::lstat(t, &st) == 0) throw Error(kExisteDeja);
  // No replacement even if something appears between the test and the rename.
  if (::renameat2(AT_FDCWD, f, AT_FDCWD, t, RENAME_NOREPLACE) == 0) return;
  int e = errno;
  if (e == EEXIST) throw Error(kExisteDeja);
  if (e != EINVAL && e != ENOSYS) throw Error(cause_text(e));
  // File systems without RENAME_NOREPLACE.
  if (::rename(f, t) != 0) throw Error(cause_text(errno));
}

void delete_path(const std::string& path) {
  GFile* file = g_file_new_for_path(cpath(path));
  GError* error = nullptr;
  gboolean ok = g_file_trash(file, nullptr, &error);
  g_object_unref(file);
  if (!ok) {
    std::string text = error ? error->message : "échec de la mise à la corbeille";
    if (error && error->domain == G_IO_ERROR && error->code == G_IO_ERROR_NOT_FOUND) text = kIntrouvable;
    if (error && error->domain == G_IO_ERROR && error->code == G_IO_ERROR_PERMISSION_DENIED) text = kRefusee;
    if (error) g_error_free(error);
    throw Error(text);
  }
}

std::string home_dir() {
  std::string h = home_folder();
  if (h.empty()) throw Error("Dossier personnel introuvable");
  return h;
}

FileInfo local_info(const std::string& path) {
  const char* p = cpath(path);
  struct statx sx;
  if (::statx(AT_FDCWD, p, 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) throw Error(cause_text(errno));
  FileInfo info;
  info.is_dir = S_ISDIR(sx.stx_mode);
  if (!info.is_dir) info.size = sx.stx_size;
  auto ms = [](const struct statx_timestamp& t) -> std::optional<uint64_t> {
    if (t.tv_sec < 0) return std::nullopt;
    return static_cast<uint64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
  };
  if (sx.stx_mask & STATX_MTIME) info.modified = ms(sx.stx_mtime);
  if (sx.stx_mask & STATX_BTIME) info.created = ms(sx.stx_btime);
  info.mode = mode_text(sx.stx_mode);
  if (info.is_dir) {
    if (DIR* d = ::opendir(p)) {
      uint64_t n = 0;
      while (struct dirent* de = ::readdir(d)) {
        const char* nm = de->d_name;
        if (nm[0] == '.' && (nm[1] == 0 || (nm[1] == '.' && nm[2] == 0))) continue;
        ++n;
      }
      ::closedir(d);
      info.items = n;
    }
  }
  return info;
}

namespace testing {
void set_before_read(std::function<void(const std::string& path)> hook) { before_read() = std::move(hook); }
}  // namespace testing

void register_commands(Dispatcher& d) {
  // Reads and saves block on the disk (up to 100 MiB, an fsync): they run off
  // the main thread, one at a time in the order they were asked.
  // Large answers are written as JSON text directly (same bytes as the records' to_json).
  auto json = [](std::string text) { return Answer{Answer::Kind::Json, std::move(text)}; };
  d.add<std::string>("list_dir", Runs::Runtime, {"path"},
                     [json](Call&, std::string path) { return json(json_text(read_entries(path))); });
  // One lane per path: a file's commands keep their order, and a slow read
  // of one file holds up no other file's.
  const Lane by_path{"fs", "path"};
  d.add<std::string>("read_file", by_path, {"path"},
                     [](Call&, std::string path) { return text_answer(read_file(path)); });
  d.add<std::string, bool>("read_part", by_path, {"path", "fin"},
                           [](Call&, std::string path, bool fin) { return text_answer(read_part(path, fin)); });
  // The page gets the open file itself, streamed by size: nothing is held in
  // memory, and the file checked against the limit is the one it reads.
  d.add<std::string>("read_bytes", by_path, {"path"}, [](Call&, std::string path) {
    struct stat st;
    Fd f = open_regular(path, st);
    if (static_cast<uint64_t>(st.st_size) > kBytesLimit) throw Error(kTropGrosApercu);
    Answer a = Answer::file(f.get(), static_cast<uint64_t>(st.st_size));
    f.release();  // the answer owns it now
    return a;
  });
  d.add<std::string, std::string, std::string, std::optional<uint64_t>>(
      "write_file", by_path, {"path", "content", "encoding", "expectedMtime"},
      [](Call&, std::string path, std::string content, std::string encoding, std::optional<uint64_t> expected) {
        inflight::Guard busy;  // quitting waits for the save
        return write_file(path, std::move(content), encoding, expected);
      });
  d.add<std::string>("create_file", Runs::Main, {"path"}, [](Call&, std::string path) { create_file(path); });
  d.add<std::string>("create_dir", Runs::Main, {"path"}, [](Call&, std::string path) { create_dir(path); });
  d.add<std::string, std::string>("rename_path", Runs::Main, {"from", "to"},
                                  [](Call&, std::string from, std::string to) { rename_path(from, to); });
  d.add<std::string>("delete_path", Runs::Main, {"path"}, [](Call&, std::string path) { delete_path(path); });
  d.add<>("home_dir", Runs::Main, {}, [](Call&) { return home_dir(); });
}

}  // namespace velmor::fs
