/*
 * Lists and unpacks zip, tar and single compressed files on the local disk, and builds the shell
 * script that does the same on an SFTP server. Zip archives are read by minizip through zip_open's
 * memory-mapped callbacks, while tar and single streams are read by libarchive through Reader.
 * entries turns either into ArchiveEntry lists for archive_list. extract unpacks into a private
 * mkdtemp folder inside the canonical destination, renames the lone top entry (or the folder
 * itself) to a free name, and removes that folder on any exception. register_commands binds both
 * commands and picks a local copy, a local in-place unpack or the remote script according to the
 * place kind.
 */
#include "archive/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <unzip.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "archive/zipio.hpp"
#include "core/error.hpp"
#include "core/fd.hpp"
#include "externe/externe.hpp"
#include "fs/codec.hpp"
#include "fs/path.hpp"
#include "sftp/exec.hpp"
#include "sftp/state.hpp"

namespace velmor::archive {

namespace {

// Read and copy buffer size of 256 KiB, used both as libarchive's block size and for the zip and
// single-stream copy buffers.
constexpr size_t kBuf = 262144;

std::string illisible(const std::string& detail) { return "Archive illisible : " + detail; }

// Throws the system's text for errno value e and never returns, so callers may use it in any
// branch that would otherwise need a value.
[[noreturn]] void sys_fail(int e) { throw Error(fs::err(e)); }

// Lowers ASCII letters only, byte by byte, so the UTF-8 bytes of a name stay as they are; format
// uses it for suffix matching that ignores case.
std::string ascii_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// Maps a minizip or zlib return code to the text the interface shows. UNZ_ERRNO uses errno when it
// is set. Any other code, such as a compression method minizip cannot read, gets the generic text
// with its number.
std::string zip_text(int code) {
  switch (code) {
    case UNZ_ERRNO: return errno ? fs::err(errno) : "input/output error";
    case UNZ_EOF: return "unexpected end of archive";
    case UNZ_PARAMERROR: return "invalid parameter";
    case UNZ_BADZIPFILE: return "invalid Zip archive";
    case UNZ_INTERNALERROR: return "internal error";
    case UNZ_CRCERROR: return "invalid checksum";
    case Z_DATA_ERROR: return "invalid compressed data";
    case Z_MEM_ERROR: return "out of memory";
    case Z_STREAM_ERROR: return "invalid compressed stream";
    case Z_BUF_ERROR: return "truncated compressed data";
    default: return "unsupported compression (code " + std::to_string(code) + ")";
  }
}

// The entry's path as stored, or its UTF-8 form when the locale cannot
// express it (pax names under the C locale).
const char* entry_path(struct archive_entry* e) {
  const char* p = archive_entry_pathname(e);
  return p ? p : archive_entry_pathname_utf8(e);
}

// libarchive's last error text, or a fallback when there is none or it is empty.
std::string ar_text(struct archive* a) {
  const char* s = archive_error_string(a);
  return s && *s ? s : "unknown error";
}

// Owns a minizip handle opened through zip_open and closes it on destruction; it cannot be copied.
// The constructor throws when the file cannot be opened or is not a zip archive.
struct ZipFile {
  unzFile z = nullptr;
  explicit ZipFile(const std::string& path) {
    // The file first, so that a missing one gets the system's text.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) sys_fail(errno);
    ::close(fd);
    // zip_open reads through the mapped callbacks of zipio.cpp. A null handle covers a bad archive
    // as well as any other failure of that open.
    z = zip_open(path);
    if (!z) throw Error(illisible("invalid Zip archive"));
  }
  ~ZipFile() {
    if (z) unzClose(z);
  }
  ZipFile(const ZipFile&) = delete;
  ZipFile& operator=(const ZipFile&) = delete;
};

// One member's raw name as stored, whether that name holds a NUL byte, and minizip's information
// for the member: sizes, date, external attributes and version.
struct Member {
  std::string name;
  bool nul_in_name = false;
  unz_file_info64 info{};
};

// One call per member: names are at most 65535 bytes.
Member current(unzFile z) {
  // Reused for each call on the same thread. 65536 bytes hold the longest name a 16-bit length
  // allows, and n is clamped so the copy never reads past the buffer.
  thread_local std::string buf(65536, '\0');
  Member m;
  int r = unzGetCurrentFileInfo64(z, &m.info, buf.data(), uLong(buf.size()), nullptr, 0, nullptr, 0);
  if (r != UNZ_OK) throw Error(zip_text(r));
  size_t n = std::min<size_t>(m.info.size_filename, buf.size() - 1);
  m.name.assign(buf.data(), n);
  // A NUL inside the name would cut it short when used as a C path, so unpack_zip skips such
  // members.
  m.nul_in_name = m.name.find('\0') != std::string::npos;
  return m;
}

// Owns a libarchive read handle. Raw mode reads one filtered stream as a single entry for the
// Single kind. Otherwise it reads tar and GNU tar, plain or behind gzip, bzip2, xz or lzma.
struct Reader {
  struct archive* a = archive_read_new();
  Reader(const std::string& path, bool raw) {
    if (raw) {
      archive_read_support_format_raw(a);
    } else {
      archive_read_support_format_tar(a);
      archive_read_support_format_gnutar(a);
    }
    archive_read_support_filter_gzip(a);
    archive_read_support_filter_bzip2(a);
    archive_read_support_filter_xz(a);
    archive_read_support_filter_lzma(a);
    // The file is opened and closed first so that a missing or unreadable file throws the system's
    // text rather than libarchive's.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) sys_fail(errno);
    ::close(fd);
    if (archive_read_open_filename(a, path.c_str(), kBuf) != ARCHIVE_OK) throw Error(illisible(ar_text(a)));
  }
  ~Reader() { archive_read_free(a); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  // Nothing at the end.
  struct archive_entry* next() {
    struct archive_entry* e = nullptr;
    // An entry with a warning (ARCHIVE_WARN) is still returned; only codes below that level throw.
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) return nullptr;
    if (r < ARCHIVE_WARN) throw Error(illisible(ar_text(a)));
    return e;
  }
};

// The path inside the archive, made relative: leading "/" and "." parts
// dropped. Nothing when a part is ".." or nothing is left.
std::optional<std::string> enclosed(const std::string& name) {
  std::string out;
  size_t i = 0;
  // The loop runs until i equals size so that the last part is also seen. Empty parts from doubled
  // or trailing slashes are skipped. Example: "/a//./b/" gives "a/b", and "a/../b" gives nothing.
  while (i <= name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string::npos) j = name.size();
    std::string part = name.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out += part;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Creates each prefix of rel under root in turn, so "a/b/c" makes root/a, then root/a/b, then
// root/a/b/c; an empty rel creates nothing. An existing entry is accepted only when lstat shows a
// real folder, and an existing file or link fails with ENOTDIR.
void make_dirs_under(const std::string& root, const std::string& rel) {
  size_t i = 0;
  while (i < rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    std::string p = root + "/" + rel.substr(0, j);
    if (::mkdir(p.c_str(), 0777) != 0) {
      struct stat st;
      int e = errno;
      // Only a real folder may be gone through (never a link).
      if (e != EEXIST || ::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) sys_fail(e == EEXIST ? ENOTDIR : e);
    }
    i = j + 1;
  }
}

// The folder part of a relative path, or "" for a top-level name, which make_dirs_under treats as
// nothing to create.
std::string parent_of(const std::string& rel) {
  size_t s = rel.rfind('/');
  return s == std::string::npos ? std::string() : rel.substr(0, s);
}

// The canonical absolute path with every link resolved, or "" when realpath fails. Callers compare
// it with other canonical paths or test it for empty.
std::string real(const std::string& p) {
  std::unique_ptr<char, decltype(&free)> r(::realpath(p.c_str(), nullptr), &free);
  return r ? std::string(r.get()) : std::string();
}

// Writes all n bytes, looping over short writes and retrying on EINTR; any other write error
// throws.
void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      sys_fail(errno);
    }
    p += w;
    n -= size_t(w);
  }
}

// A new file inside the unpack folder; never through a link.
Fd create_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) sys_fail(errno);
  return fd;
}

// The bytes written reach the file only if its close says so.
void close_checked(Fd& fd) {
  if (fd.close() != 0) sys_fail(errno);
}

// The member's mode from its external attributes and the system that made it.
std::optional<uint32_t> zip_mode(const unz_file_info64& info) {
  uint32_t ext = uint32_t(info.external_fa);
  if (ext == 0) return std::nullopt;
  switch ((info.version >> 8) & 0xff) {
    case 3:  // Unix
      return ext >> 16;
    case 0: {  // MS-DOS
      uint32_t m = (ext & 0x10) ? 040775 : 0100664;
      if (ext & 0x01) m &= ~uint32_t(0222);
      return m;
    }
    default: return std::nullopt;
  }
}

// Walks the central directory in order, creating folders and regular files under tmp, and collects
// links so they are created only after the walk.
void unpack_zip(const std::string& file, const std::string& tmp) {
  ZipFile zf(file);
  unz_global_info64 gi;
  int r = unzGetGlobalInfo64(zf.z, &gi);
  if (r != UNZ_OK) throw Error(illisible(zip_text(r)));
  std::vector<std::pair<std::string, std::string>> links;  // target, path
  std::vector<char> buf(kBuf);
  for (r = unzGoToFirstFile(zf.z); r == UNZ_OK; r = unzGoToNextFile(zf.z)) {
    Member m = current(zf.z);
    // Members with a NUL in the name, an empty name or an absolute name are skipped instead of
    // failing the whole unpack.
    if (m.nul_in_name || m.name.empty() || m.name[0] == '/') continue;
    // A trailing slash or backslash marks a folder entry, and that mark is cut before enclosed
    // normalises the path. Backslashes anywhere else stay as name characters.
    bool dir = m.name.back() == '/' || m.name.back() == '\\';
    auto rel = enclosed(dir ? m.name.substr(0, m.name.size() - 1) : m.name);
    if (!rel) continue;
    // macOS resource-fork folders are left out, but only at the top level of the archive.
    if (*rel == "__MACOSX" || rel->rfind("__MACOSX/", 0) == 0) continue;
    if (dir) {
      make_dirs_under(tmp, *rel);
      continue;
    }
    make_dirs_under(tmp, parent_of(*rel));
    std::string path = tmp + "/" + *rel;
    auto mode = zip_mode(m.info);
    // The member is opened before the link test because a link's target is its content and is read
    // the same way as file data.
    r = unzOpenCurrentFile(zf.z);
    if (r != UNZ_OK) throw Error(zip_text(r));
    if (mode && (*mode & 0170000) == 0120000) {
      // A link's target is its content; links are made after every file so
      // that no member is ever written through one.
      std::string target;
      int n;
      // Appending stops once the target holds 4096 bytes or more, so a single chunk can carry it
      // past that length.
      while ((n = unzReadCurrentFile(zf.z, buf.data(), unsigned(buf.size()))) > 0 && target.size() < 4096)
        target.append(buf.data(), size_t(n));
      unzCloseCurrentFile(zf.z);
      // Only a negative read is an error; stopping at the length limit leaves n positive.
      if (n < 0) throw Error(zip_text(n));
      links.emplace_back(std::move(target), path);
      continue;
    }
    // O_TRUNC and O_NOFOLLOW mean that a regular file already at this path, such as one from a
    // duplicate member, is overwritten, while a link at the path makes the open fail.
    Fd out = create_file(path);
    int n;
    while ((n = unzReadCurrentFile(zf.z, buf.data(), unsigned(buf.size()))) > 0)
      write_all(out.get(), buf.data(), size_t(n));
    // The close result is kept and checked after the read result, because minizip reports a
    // checksum mismatch from this close once the member has been read to its end.
    int closed = unzCloseCurrentFile(zf.z);
    if (n < 0) throw Error(illisible(zip_text(n)));
    if (closed != UNZ_OK) throw Error(illisible(zip_text(closed)));
    // Only the permission bits are applied, never the set-user, set-group or sticky bits; a failed
    // fchmod is ignored.
    if (mode) (void)::fchmod(out.get(), *mode & 0777);
    close_checked(out);
  }
  // The walk ends normally only with UNZ_END_OF_LIST_OF_FILE; any other code means the directory
  // could not be read through.
  if (r != UNZ_END_OF_LIST_OF_FILE) throw Error(illisible(zip_text(r)));
  // Each link's parent folder is made canonical and compared with the canonical tmp, and a link
  // whose folder resolves outside it is skipped. symlink failures, such as a name that already
  // exists, are ignored.
  const std::string root = real(tmp);
  for (auto& [target, path] : links) {
    auto slash = path.rfind('/');
    std::string dir = real(path.substr(0, slash));
    if (dir != root && dir.rfind(root + "/", 0) != 0) continue;
    (void)::symlink(target.c_str(), path.c_str());
  }
}

// Streams tar entries from Reader into libarchive's disk writer, rewriting each entry's path to an
// absolute path under tmp before its header is written.
void unpack_tar(const std::string& file, const std::string& tmp) {
  Reader rd(file, false);
  struct archive* out = archive_write_disk_new();
  std::unique_ptr<struct archive, decltype(&archive_write_free)> guard(out, &archive_write_free);
  // Paths are made absolute under the (canonical) unpack folder below, so the
  // checks that matter are: nothing written through a link, no "..".
  archive_write_disk_set_options(
      out, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  while (struct archive_entry* e = rd.next()) {
    const char* p = entry_path(e);
    // A name libarchive can give in neither form fails the whole unpack with EILSEQ.
    if (!p) sys_fail(EILSEQ);
    auto type = archive_entry_filetype(e);
    // No devices, FIFOs or sockets.
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) continue;
    auto rel = enclosed(p);
    if (!rel) continue;
    // tmp is built from the canonical destination, so the absolute path written here goes through
    // no link above tmp.
    archive_entry_set_pathname(e, (tmp + "/" + *rel).c_str());
    const char* hl = archive_entry_hardlink(e);
    if (!hl) hl = archive_entry_hardlink_utf8(e);
    // Hard-link targets get the same tmp prefix as paths. An entry whose target fails the checks
    // below is skipped entirely and never created.
    if (hl) {
      auto hrel = enclosed(hl);
      if (!hrel) continue;
      std::string target = tmp + "/" + *hrel;
      struct stat st;
      // Only to a file this archive already made here, reached through no link.
      if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || real(target) != target) continue;
      archive_entry_set_hardlink(e, target.c_str());
    }
    // No owners, no set-user or set-group bits; folders stay usable.
    mode_t perm = archive_entry_perm(e) & 0777;
    // Owner read, write and search are forced on folders so that later members can be created
    // inside them and the tree can be removed afterwards.
    if (type == AE_IFDIR) perm |= 0700;
    archive_entry_set_perm(e, perm);
    // A header that returns ARCHIVE_WARN, such as a time that could not be set, still goes on to
    // have its data copied.
    int r = archive_write_header(out, e);
    if (r < ARCHIVE_WARN) throw Error(ar_text(out));
    // Only entries with content copy data, and folders and links skip the copy. Blocks are passed
    // on with their offsets, as libarchive's block interface gives them.
    if (archive_entry_size(e) > 0 && r >= ARCHIVE_WARN) {
      const void* block;
      size_t size;
      la_int64_t offset;
      for (;;) {
        int rr = archive_read_data_block(rd.a, &block, &size, &offset);
        if (rr == ARCHIVE_EOF) break;
        if (rr < ARCHIVE_WARN) throw Error(illisible(ar_text(rd.a)));
        if (archive_write_data_block(out, block, size, offset) < ARCHIVE_WARN) throw Error(ar_text(out));
      }
    }
    if (archive_write_finish_entry(out) < ARCHIVE_WARN) throw Error(ar_text(out));
  }
  // Closing the writer carries out the work it deferred, such as setting folder times, and a
  // failure there fails the unpack.
  if (archive_write_close(out) < ARCHIVE_WARN) throw Error(ar_text(out));
}

// Decompresses the one raw stream into tmp/base, and a stream with no entry at all is reported as
// empty. Example: for "notes.txt.gz" the base is "notes.txt", so the output is tmp/notes.txt.
void unpack_single(const std::string& file, const std::string& tmp, const std::string& base) {
  Reader rd(file, true);
  if (!rd.next()) throw Error(illisible("empty stream"));
  Fd out = create_file(tmp + "/" + base);
  std::vector<char> buf(kBuf);
  for (;;) {
    la_ssize_t n = archive_read_data(rd.a, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) throw Error(illisible(ar_text(rd.a)));
    write_all(out.get(), buf.data(), size_t(n));
  }
  close_checked(out);
}

// Reads the umask from /proc/self/status, which unlike umask(2) leaves it unchanged, and gives 022
// when the file or the line is absent.
mode_t process_umask() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Umask:", 0) == 0) return mode_t(std::stoul(line.substr(6), nullptr, 8));
  return 022;
}

// Removal errors are dropped into ec, so this never throws and cannot replace an exception already
// in flight.
void remove_tree(const std::string& p) {
  std::error_code ec;
  std::filesystem::remove_all(p, ec);  // links are removed, never followed
}

}  // namespace

// Builds the array by hand with one object per entry, fields in record order and packed written as
// null when it is unknown. The reserve assumes about 96 bytes per entry to limit regrowth on long
// listings.
std::string json_text(const std::vector<ArchiveEntry>& list) {
  std::string out;
  out.reserve(list.size() * 96 + 2);
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    const ArchiveEntry& e = list[i];
    if (i) out += ',';
    out += "{\"name\":";
    fs::append_json_string(out, e.name);
    out += e.is_dir ? ",\"is_dir\":true,\"size\":" : ",\"is_dir\":false,\"size\":";
    out += std::to_string(e.size);
    out += ",\"packed\":";
    out += e.packed ? std::to_string(*e.packed) : "null";
    out += ",\"modified\":";
    fs::append_json_string(out, e.modified);
    out += '}';
  }
  out += ']';
  return out;
}

// Only the last path part is matched. The table is tried in order, so a compound suffix wins over
// its tail: "x.tar.gz" matches ".tar.gz" (Tar, Gzip, base "x") before ".gz" is tried. The name
// must be longer than the suffix, so ".zip" alone matches nothing, and base keeps the original
// letter case.
std::optional<Format> format(const std::string& name) {
  size_t slash = name.rfind('/');
  std::string file = slash == std::string::npos ? name : name.substr(slash + 1);
  std::string lower = ascii_lower(file);
  static const struct {
    const char* suffix;
    Kind kind;
    Compression c;
  } table[] = {
      {".tar.gz", Kind::Tar, Compression::Gzip},   {".tgz", Kind::Tar, Compression::Gzip},
      {".tar.bz2", Kind::Tar, Compression::Bzip2}, {".tbz2", Kind::Tar, Compression::Bzip2},
      {".tbz", Kind::Tar, Compression::Bzip2},     {".tar.xz", Kind::Tar, Compression::Xz},
      {".txz", Kind::Tar, Compression::Xz},        {".tar", Kind::Tar, Compression::None},
      {".zip", Kind::Zip, Compression::None},      {".gz", Kind::Single, Compression::Gzip},
      {".bz2", Kind::Single, Compression::Bzip2},  {".xz", Kind::Single, Compression::Xz},
  };
  for (const auto& t : table) {
    size_t n = strlen(t.suffix);
    if (lower.size() > n && lower.compare(lower.size() - n, n, t.suffix) == 0)
      return Format{t.kind, t.c, file.substr(0, file.size() - n)};
  }
  return std::nullopt;
}

// The high 16 bits hold the year since 1980 (7 bits), the month (4) and the day (5). The low bits
// hold the hour (5) and the minute (6), and the two-second field is ignored. Month 0 or 13, day 0,
// hour 24 or minute 60 give "", but day 31 in a 30-day month passes.
std::string dos_date_text(uint32_t dos) {
  unsigned year = 1980 + (dos >> 25), month = (dos >> 21) & 15, day = (dos >> 16) & 31;
  unsigned hour = (dos >> 11) & 31, minute = (dos >> 5) & 63;
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59) return "";
  char b[32];
  snprintf(b, sizeof b, "%04u-%02u-%02u %02u:%02u", year, month, day, hour, minute);
  return b;
}

// The conversion is in UTC with gmtime_r, and a value it cannot convert gives "". The year is
// printed as a long long, and only minutes are kept.
std::string unix_date_text(int64_t seconds) {
  time_t t = time_t(seconds);
  struct tm tm;
  if (!gmtime_r(&t, &tm)) return "";
  char b[48];
  snprintf(b, sizeof b, "%04lld-%02d-%02d %02d:%02d", (long long)tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min);
  return b;
}

// Zip lists the central directory and opens each member's raw data once. Tar walks the headers
// without reading any data. A single stream is decompressed in full to learn its size, and the
// file's own size becomes its packed size.
std::vector<ArchiveEntry> entries(const std::string& file, const Format& f) {
  std::vector<ArchiveEntry> out;
  if (f.kind == Kind::Zip) {
    ZipFile zf(file);
    unz_global_info64 gi;
    int r = unzGetGlobalInfo64(zf.z, &gi);
    if (r != UNZ_OK) throw Error(illisible(zip_text(r)));
    // The reservation is capped at 2^20 entries, so a false count in the directory cannot demand a
    // huge allocation.
    out.reserve(size_t(std::min<ZPOS64_T>(gi.number_entry, 1u << 20)));
    for (r = unzGoToFirstFile(zf.z); r == UNZ_OK; r = unzGoToNextFile(zf.z)) {
      Member m = current(zf.z);
      // The member's data must be where the directory says.
      int method, level;
      // Raw mode (last argument 1) sets up no decompression, so the check costs one header read
      // per member.
      r = unzOpenCurrentFile2(zf.z, &method, &level, 1);
      if (r != UNZ_OK) throw Error(zip_text(r));
      unzCloseCurrentFile(zf.z);
      ArchiveEntry e;
      // The folder test uses the raw name's last byte, before valid_utf8 makes the name fit for
      // display.
      e.is_dir = !m.name.empty() && (m.name.back() == '/' || m.name.back() == '\\');
      e.name = fs::valid_utf8(m.name);
      e.size = m.info.uncompressed_size;
      e.packed = m.info.compressed_size;
      e.modified = dos_date_text(uint32_t(m.info.dosDate));
      out.push_back(std::move(e));
    }
    if (r != UNZ_END_OF_LIST_OF_FILE) throw Error(illisible(zip_text(r)));
    return out;
  }
  if (f.kind == Kind::Tar) {
    Reader rd(file, false);
    while (struct archive_entry* e = rd.next()) {
      const char* p = entry_path(e);
      if (!p) sys_fail(EILSEQ);
      ArchiveEntry a;
      a.name = fs::valid_utf8(p);
      a.is_dir = archive_entry_filetype(e) == AE_IFDIR;
      // A missing or negative size counts as 0. Tar gives no packed size, so packed stays empty
      // and prints as null.
      a.size = archive_entry_size_is_set(e) && archive_entry_size(e) > 0 ? uint64_t(archive_entry_size(e)) : 0;
      a.modified = archive_entry_mtime_is_set(e) ? unix_date_text(archive_entry_mtime(e)) : "";
      out.push_back(std::move(a));
    }
    return out;
  }
  Reader rd(file, true);
  uint64_t total = 0;
  // An empty stream with no entry lists one member of size 0.
  if (rd.next()) {
    std::vector<char> buf(kBuf);
    for (;;) {
      la_ssize_t n = archive_read_data(rd.a, buf.data(), buf.size());
      if (n == 0) break;
      if (n < 0) throw Error(illisible(ar_text(rd.a)));
      total += uint64_t(n);
    }
  }
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) sys_fail(errno);
  // The fields follow ArchiveEntry order: base as the name, not a folder, the decompressed total,
  // the file size as packed, and no date.
  out.push_back({f.base, false, total, uint64_t(st.st_size), ""});
  return out;
}

// lstat counts any link as taken, even a broken one. The number goes before the last dot unless
// that dot is first: "a.tar" becomes "a 2.tar", "a.tar.gz" becomes "a.tar 2.gz", ".profile"
// becomes ".profile 2". The search has no upper bound.
std::string free_name(const std::string& dir, const std::string& name) {
  auto taken = [&](const std::string& n) {
    struct stat st;
    return ::lstat((dir + "/" + n).c_str(), &st) == 0;
  };
  if (!taken(name)) return name;
  size_t dot = name.rfind('.');
  std::string stem = name, ext;
  if (dot != std::string::npos && dot > 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  for (unsigned long i = 2;; ++i) {
    std::string n = stem + " " + std::to_string(i) + ext;
    if (!taken(n)) return n;
  }
}

std::string extract(const std::string& file, const std::string& name, const std::string& destination) {
  auto f = format(name);
  if (!f) throw Error(kNonPrisEnCharge);
  // Canonical, so that the link checks of the unpacking see no link in it.
  std::string dest = real(destination);
  if (dest.empty()) sys_fail(errno);
  // The pid together with mkdtemp's random suffix makes the folder name unique, and mkdtemp
  // creates the folder with mode 0700.
  std::string tmpl = dest + "/.velmor-decompression-" + std::to_string(::getpid()) + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  if (!::mkdtemp(buf.data())) sys_fail(errno);
  const std::string tmp(buf.data());
  try {
    switch (f->kind) {
      case Kind::Zip: unpack_zip(file, tmp); break;
      case Kind::Tar: unpack_tar(file, tmp); break;
      case Kind::Single: unpack_single(file, tmp, f->base); break;
    }
    // Lists what the unpack left at the top of tmp, skipping only "." and "..". Example: a
    // "photos.zip" holding only "photos/" moves that folder out, while one holding a.txt and b.txt
    // moves tmp itself as "photos".
    std::vector<std::string> names;
    DIR* d = ::opendir(tmp.c_str());
    if (!d) sys_fail(errno);
    while (struct dirent* de = ::readdir(d)) {
      const char* n = de->d_name;
      if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
      names.emplace_back(n);
    }
    ::closedir(d);
    std::string src = tmp, top = f->base;
    if (names.size() == 1) {
      src = tmp + "/" + names[0];
      top = names[0];
    } else {
      // The private folder itself becomes the result: ordinary permissions.
      (void)::chmod(tmp.c_str(), 0777 & ~process_umask());
    }
    // Tries free names until a rename succeeds. RENAME_NOREPLACE never overwrites, and EEXIST
    // means the name was taken between free_name and the rename.
    for (;;) {
      std::string to = dest + "/" + free_name(dest, top);
      if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        // Once the lone entry has been moved out, tmp is removed together with whatever remains in
        // it.
        if (src != tmp) remove_tree(tmp);
        return fs::valid_utf8(to);
      }
      if (errno == EEXIST) continue;  // taken meanwhile: the next free name
      // EINVAL is taken to mean the file system does not accept RENAME_NOREPLACE, so a plain
      // rename to the same name is tried once, and its failure throws.
      if (errno == EINVAL) {
        if (::rename(src.c_str(), to.c_str()) == 0) {
          if (src != tmp) remove_tree(tmp);
          return fs::valid_utf8(to);
        }
      }
      sys_fail(errno);
    }
  } catch (...) {
    remove_tree(tmp);
    throw;
  }
}

// Each quote becomes '\'' (close, escaped quote, reopen), so "it's" gives 'it'\''s'. Nothing else
// is special inside single quotes, so the result is one literal word.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// The script runs on the server under sh. It changes to the archive's folder and unpacks into a
// folder named after the shell's pid. Then it drops __MACOSX, keeps the lone top entry or the
// whole folder, finds a free name as free_name does, moves the result and prints the marker.
std::string remote_script(const std::string& remote_path) {
  auto f = format(remote_path);
  if (!f) throw Error(kNonPrisEnCharge);
  size_t slash = remote_path.rfind('/');
  // The folder is "." for a bare name and "/" for a file at the root, where cutting at the slash
  // would leave nothing. Example: "/srv/a.zip" gives "/srv" and "a.zip", and "a.zip" gives "." and
  // "a.zip".
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : remote_path.substr(0, slash);
  std::string name = slash == std::string::npos ? remote_path : remote_path.substr(slash + 1);
  // Never an option: names go as ./'name', a relative folder as ./'folder'.
  std::string qfolder = folder[0] == '/' || folder == "." ? shell_quote(folder) : "./" + shell_quote(folder);
  std::string qname = "./" + shell_quote(name);
  std::string qbase = shell_quote(f->base);
  std::string unpack;
  switch (f->kind) {
    case Kind::Zip:
      unpack = "command -v unzip >/dev/null || { echo 'unzip absent du serveur'; exit 1; }; unzip -q " + qname +
               " -d \"$t\"";
      break;
    case Kind::Tar: {
      // tar's decompression flag is z for gzip, j for bzip2, J for xz, and none for a plain tar.
      const char* z = f->compression == Compression::Gzip    ? "z"
                      : f->compression == Compression::Bzip2 ? "j"
                      : f->compression == Compression::Xz    ? "J"
                                                             : "";
      unpack = std::string("tar -x") + z + "f " + qname + " -C \"$t\"";
      break;
    }
    case Kind::Single: {
      // format gives Single only with gzip, bzip2 or xz, so anything that is not gzip or bzip2
      // here is xz.
      const char* tool = f->compression == Compression::Gzip    ? "gzip"
                         : f->compression == Compression::Bzip2 ? "bzip2"
                                                                : "xz";
      unpack = std::string(tool) + " -dc " + qname + " > \"$t\"/" + qbase;
      break;
    }
  }
  // The unpack runs in a subshell with stdin closed and stderr joined to stdout, so tool messages
  // reach remote_result; on failure the temporary folder is removed. The case pattern ?*.* treats
  // a leading dot as no extension, as free_name does. The marker is printed only when both the
  // move and the cleanup succeed.
  return "cd " + qfolder +
         " || exit 1\n"
         "t=.velmor-decompression-$$\n"
         "mkdir \"$t\" || exit 1\n"
         "if ! ( " +
         unpack +
         " ) </dev/null 2>&1; then rm -rf \"$t\"; exit 1; fi\n"
         "rm -rf \"$t/__MACOSX\"\n"
         "if [ \"$(ls -A \"$t\" | wc -l | tr -d ' ')\" = 1 ]; then name=$(ls -A \"$t\"); src=\"$t/$name\"; else name=" +
         qbase +
         "; src=\"$t\"; fi\n"
         "case \"$name\" in ?*.*) base=\"${name%.*}\"; ext=\".${name##*.}\" ;; *) base=\"$name\"; ext=\"\" ;; esac\n"
         "dest=\"$name\"; i=2\n"
         "while [ -e \"$dest\" ] || [ -L \"$dest\" ]; do dest=\"$base $i$ext\"; i=$((i+1)); done\n"
         "mv -- \"$src\" \"$dest\" 2>&1 && rm -rf \"$t\" && printf '%s\\n' \"VELMOR-OK:$dest\"";
}

// On success the marked name is joined to the archive's folder: "/srv/a.zip" with "VELMOR-OK:a"
// gives "/srv/a", and a bare or root path gives "/a". Without a marker, the last non-blank line of
// output becomes the error, and blank output gives the generic failure.
std::string remote_result(const std::string& remote_path, const std::string& output) {
  // The last marker: the script prints it last, after any tool's messages.
  std::optional<std::string> found;
  size_t i = 0;
  while (i < output.size()) {
    size_t j = output.find('\n', i);
    if (j == std::string::npos) j = output.size();
    std::string line = output.substr(i, j - i);
    // A trailing \r is trimmed, so CRLF output still matches the marker.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("VELMOR-OK:", 0) == 0) found = line.substr(10);
    i = j + 1;
  }
  if (found) {
    size_t slash = remote_path.rfind('/');
    std::string dir = slash == std::string::npos || slash == 0 ? "" : remote_path.substr(0, slash);
    return dir + "/" + *found;
  }
  // Whitespace is trimmed from both ends before the last line is taken, so a trailing newline does
  // not leave an empty message.
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  size_t b = 0, e = output.size();
  while (b < e && ws(output[b])) ++b;
  while (e > b && ws(output[e - 1])) --e;
  if (b == e) throw Error(kServeurImpossible);
  std::string t = output.substr(b, e - b);
  size_t nl = t.rfind('\n');
  std::string last = nl == std::string::npos ? t : t.substr(nl + 1);
  if (!last.empty() && last.back() == '\r') last.pop_back();
  throw Error(last);
}

// archive_list works on a local copy from externe::local_copy for any place. archive_extract with
// into does the same and unpacks that copy into the given folder.
void register_commands(Dispatcher& d, std::shared_ptr<sftp::Sftps> sftps, std::shared_ptr<ftp::Ftps> ftps) {
  using Str = std::string;
  using Conn = std::optional<uint32_t>;
  d.add<Str, Conn, Str, Str>("archive_list", Runs::Runtime, {"protocol", "conn", "label", "path"},
                             [sftps, ftps](Call& c, Str protocol, Conn conn, Str label, Str path) {
                               auto f = format(path);
                               if (!f) throw Error(kNonPrisEnCharge);
                               auto t = place::target(protocol, conn);
                               std::string local = externe::local_copy({c.app, *sftps, *ftps}, t, label, path);
                               return Answer{Answer::Kind::Json, json_text(entries(local, *f))};
                             });
  d.add<Str, Conn, Str, Str, std::optional<Str>>(
      "archive_extract", Runs::Runtime, {"protocol", "conn", "label", "path", "into"},
      [sftps, ftps](Call& c, Str protocol, Conn conn, Str label, Str path, std::optional<Str> into) -> Str {
        auto t = place::target(protocol, conn);
        if (into) {
          std::string local = externe::local_copy({c.app, *sftps, *ftps}, t, label, path);
          return extract(local, path, *into);
        }
        // In place: where the archive lies, by that place's own means.
        switch (t.kind) {
          case place::Target::Kind::Ftp: throw Error(kFtpSurPlace);
          case place::Target::Kind::Local: {
            auto split = fs::split_file_name(path);
            // A local path needs both a folder part and a file name, and split->first is used as
            // the destination folder.
            if (!split || path.find('/') == std::string::npos) throw Error(externe::kCheminInvalide);
            return extract(path, path, split->first);
          }
          case place::Target::Kind::Sftp: {
            std::string script = remote_script(path);
            std::string out = sftp::exec(c.app, *sftps, t.conn, "sh -c " + shell_quote(script));
            return remote_result(path, out);
          }
        }
        // Reached only for a target kind that none of the cases above handle.
        throw Error(externe::kEmplacementInconnu);
      });
}

}  // namespace velmor::archive
