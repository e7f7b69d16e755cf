#include "core/sealed.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/error.hpp"

namespace velmor {

int sealed_copy(std::string_view data) {
  int fd = ::memfd_create("velmor-answer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) throw Error(std::strerror(errno));
  int e = 0;
  for (size_t at = 0; at < data.size() && !e;) {
    ssize_t put = ::write(fd, data.data() + at, data.size() - at);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) e = put < 0 ? errno : ENOSPC;
    else at += static_cast<size_t>(put);
  }
  if (!e && ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) e = errno;
  if (e) {
    ::close(fd);
    throw Error(std::strerror(e));
  }
  return fd;
}

}  // namespace velmor
