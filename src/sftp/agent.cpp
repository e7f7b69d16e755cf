/*
 * list opens a non-blocking UNIX socket to the agent, sends one identities request, reads the
 * four-byte length and then the answer body, and parses the keys from it. Every wait shares a
 * single deadline computed from limit before the connect, so the whole exchange is bounded by it.
 */
#include "sftp/agent.hpp"

#include <glib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ssh/wire.hpp"

namespace velmor::sftp::agent {

namespace {

// Message numbers of the SSH agent protocol for the identities request and its answer.
constexpr uint8_t kRequestIdentities = 11;
constexpr uint8_t kIdentitiesAnswer = 12;

using Clock = std::chrono::steady_clock;

// An expired deadline reads as 0, which io_all treats as timed out rather than passing poll a
// negative wait.
int remaining_ms(Clock::time_point until) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return ms < 0 ? 0 : int(ms);
}

// Moves exactly n bytes or fails: each step waits with poll for the time still left, EINTR and
// EAGAIN retry, and a closed peer or an error fails. MSG_NOSIGNAL keeps a closed agent from
// raising SIGPIPE.
bool io_all(int fd, char* p, size_t n, bool out, Clock::time_point until) {
  while (n) {
    pollfd pf{fd, short(out ? POLLOUT : POLLIN), 0};
    int ms = remaining_ms(until);
    if (ms == 0 || ::poll(&pf, 1, ms) <= 0) return false;
    ssize_t r = out ? ::send(fd, p, n, MSG_NOSIGNAL) : ::recv(fd, p, n, 0);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

}  // namespace

// The type must be strictly longer than the suffix and end with it; a type equal to the suffix
// alone does not count.
bool Identity::certificate() const {
  static const std::string suffix = "-cert-v01@openssh.com";
  return type.size() > suffix.size() && type.compare(type.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::optional<std::vector<Identity>> list(std::chrono::milliseconds limit) {
  const char* path = std::getenv("SSH_AUTH_SOCK");
  if (!path || !*path || !g_utf8_validate(path, -1, nullptr)) return std::nullopt;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // sun_path needs room for the terminating NUL, so a path as long as the field is refused.
  if (std::strlen(path) >= sizeof sa.sun_path) return std::nullopt;
  std::strcpy(sa.sun_path, path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  auto until = Clock::now() + limit;
  // A non-blocking connect may still be in progress: it is waited on for writability within the
  // deadline, and SO_ERROR then tells whether it succeeded.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    bool pending = errno == EINPROGRESS || errno == EAGAIN;
    pollfd pf{fd, POLLOUT, 0};
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    if (!pending || ::poll(&pf, 1, remaining_ms(until)) <= 0 ||
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0 || soerr != 0) {
      ::close(fd);
      return std::nullopt;
    }
  }
  std::vector<Identity> ids;
  // A big-endian length of 1 followed by the single message byte.
  char req[5] = {0, 0, 0, 1, char(kRequestIdentities)};
  char lenb[4];
  std::string body;
  if (io_all(fd, req, sizeof req, true, until) && io_all(fd, lenb, 4, false, until)) {
    uint32_t len = ssh::wire::load_u32(lenb);
    // An empty or over-256 KiB length leaves body empty, which below counts as an agent without
    // keys.
    if (len > 0 && len <= 256 * 1024) {
      body.resize(len);
      if (!io_all(fd, body.data(), len, false, until)) body.clear();
    }
  }
  ::close(fd);
  // A failed or odd answer counts as an agent without keys.
  if (body.empty() || uint8_t(body[0]) != kIdentitiesAnswer) return ids;
  ssh::wire::Reader r(std::string_view(body).substr(1));
  uint32_t n = r.u32();
  // The count from the answer is capped at 10000, and a short or malformed entry ends the loop
  // without being kept.
  for (uint32_t i = 0; r.ok() && i < n && i < 10000; ++i) {
    Identity id;
    id.blob = r.str();
    id.comment = r.str();
    if (!r.ok()) break;
    // The algorithm name is the first string inside the key blob itself.
    id.type = ssh::wire::Reader(id.blob).str();
    ids.push_back(std::move(id));
  }
  return ids;
}

}  // namespace velmor::sftp::agent
