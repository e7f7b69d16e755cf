/*
 * Gives minizip file callbacks that read a zip archive from a private read-only memory map instead
 * of through stdio. zip_open passes the callback table to unzOpen2_64, and open_cb maps the whole
 * regular file into a Mapped cursor. read_cb, tell_cb and seek_cb move that cursor, close_cb
 * unmaps and frees it, and writing is refused.
 */
#include "archive/zipio.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace velmor::archive {

namespace {

struct Mapped {
  const unsigned char* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
};

voidpf ZCALLBACK open_cb(voidpf, const void* filename, int mode) {
  // Only read mode is accepted; a request to write or create returns null, which unzOpen2_64
  // reports as a failed open.
  if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) return nullptr;
  int fd = ::open(static_cast<const char*>(filename), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // A file that is not regular fails with EINVAL unless fstat set errno.
    int e = errno ? errno : EINVAL;
    ::close(fd);
    errno = e;
    return nullptr;
  }
  auto* m = new Mapped;
  m->size = size_t(st.st_size);
  // An empty file is not mapped, because mmap rejects a length of 0; data stays null and every
  // read returns 0.
  if (m->size > 0) {
    void* p = ::mmap(nullptr, m->size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      int e = errno;
      ::close(fd);
      delete m;
      errno = e;
      return nullptr;
    }
    ::madvise(p, m->size, MADV_WILLNEED);
    m->data = static_cast<const unsigned char*>(p);
  }
  ::close(fd);
  return m;
}

uLong ZCALLBACK read_cb(voidpf, voidpf stream, void* buf, uLong size) {
  auto* m = static_cast<Mapped*>(stream);
  // Reads at or past the end return 0 bytes rather than failing.
  size_t n = m->pos >= m->size ? 0 : std::min<size_t>(size, m->size - m->pos);
  if (n) std::memcpy(buf, m->data + m->pos, n);
  m->pos += n;
  return uLong(n);
}

uLong ZCALLBACK write_cb(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK tell_cb(voidpf, voidpf stream) { return static_cast<Mapped*>(stream)->pos; }

long ZCALLBACK seek_cb(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* m = static_cast<Mapped*>(stream);
  ZPOS64_T base = origin == ZLIB_FILEFUNC_SEEK_SET ? 0 : origin == ZLIB_FILEFUNC_SEEK_CUR ? m->pos : m->size;
  ZPOS64_T to = base + offset;
  // Positions past the end are refused and leave pos unchanged.
  if (to > m->size) return -1;
  m->pos = size_t(to);
  return 0;
}

int ZCALLBACK close_cb(voidpf, voidpf stream) {
  auto* m = static_cast<Mapped*>(stream);
  if (m->data) ::munmap(const_cast<unsigned char*>(m->data), m->size);
  delete m;
  return 0;
}

int ZCALLBACK error_cb(voidpf, voidpf) { return 0; }

}  // namespace

unzFile zip_open(const std::string& path) {
  zlib_filefunc64_def f{open_cb, read_cb, write_cb, tell_cb, seek_cb, close_cb, error_cb, nullptr};
  return unzOpen2_64(path.c_str(), &f);
}

}  // namespace velmor::archive
