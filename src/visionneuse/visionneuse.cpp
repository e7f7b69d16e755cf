/*
 * Serves byte ranges of one file through the read_range command, whether the file is local, on an
 * SFTP connection or on an FTP connection. The length is capped at kRangeLimit and the place is
 * resolved from the protocol and connection. Each branch returns at most length bytes from offset,
 * and fewer when the file ends first.
 */
#include "visionneuse/visionneuse.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/error.hpp"
#include "externe/externe.hpp"
#include "fs/codec.hpp"
#include "ftp/conn.hpp"
#include "ftp/files.hpp"
#include "sftp/reader.hpp"
#include "sftp/wrapper.hpp"

namespace velmor::visionneuse {

std::string read_local_range(const std::string& path, uint64_t offset, uint64_t length) {
  // An embedded NUL would cut the path short at open, so such a path is refused before any system
  // call.
  if (path.find('\0') != std::string::npos) throw Error(externe::kCheminInvalide);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error(fs::err(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw Error("Pas un fichier");
  }
  // The buffer is sized to the request and then shrunk to what was read. An offset past the end of
  // the file therefore gives an empty string, because pread returns 0 at once.
  std::string out(size_t(length), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, off_t(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      throw Error(fs::err(e));
    }
    if (n == 0) break;
    got += size_t(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

void register_commands(Dispatcher& d, std::shared_ptr<sftp::Sftps> sftps, std::shared_ptr<ftp::Ftps> ftps) {
  using Str = std::string;
  d.add<Str, std::optional<uint32_t>, Str, uint64_t, uint64_t>(
      "read_range", Runs::Runtime, {"protocol", "conn", "path", "offset", "length"},
      [sftps, ftps](Call& c, Str protocol, std::optional<uint32_t> conn, Str path, uint64_t offset,
                    uint64_t length) -> Bytes {
        length = std::min(length, kRangeLimit);
        externe::Target t = externe::target(protocol, conn);
        switch (t.kind) {
          case externe::Target::Kind::Local: return {read_local_range(path, offset, length)};
          case externe::Target::Kind::Sftp:
            return {sftp::run(c.app, *sftps, t.conn, [&](std::shared_ptr<sftp::Conn> cn) {
              sftp::Sftp& s = cn->sftp();
              // The handle is closed without waiting on both the success path and the failure
              // path, so a failed read leaves no open handle.
              std::string h = s.open(path, sftp::Sftp::kRead);
              std::string out(size_t(length), '\0');
              uint64_t got = 0;
              try {
                got = sftp::read_into(s, h, offset, sftp::ReadDest{reinterpret_cast<uint8_t*>(out.data())}, length,
                                      nullptr);
              } catch (...) {
                s.close_nowait(h);
                throw;
              }
              s.close_nowait(h);
              out.resize(size_t(got));
              return out;
            })};
          case externe::Target::Kind::Ftp:
            // A CR or LF would end the FTP command line early, so such paths are refused. The set
            // string is built with length 3 so that the NUL is included in it.
            if (path.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
              throw Error(externe::kCheminInvalide);
            return {ftp::blocking(ftp::conn_of(*ftps, t.conn),
                                  [&](ftp::FtpConn& fc) { return ftp::read_at_most(fc, path, offset, length); })};
        }
        throw Error(externe::kEmplacementInconnu);
      });
  d.set_restartable("read_range");  // one read: may wait for a re-establishment without a thread
}

}  // namespace velmor::visionneuse
