#include "sftp/conn.hpp"

#include <fcntl.h>
#include <libssh/server.h>  // ssh_send_keepalive (exported for clients too)
#include <linux/tcp.h>      // TCP_INFO with tcpi_bytes_received
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/error.hpp"
#include "sftp/fx_status.hpp"
#include "sftp/libssh_private.hpp"

namespace velmor::sftp {

Timing& timing() {
  static Timing t;
  return t;
}

Conn::Conn(int fd) : fd_(fd) {
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ssh_ = ssh_new();
  if (!ssh_ || wake_fd_ < 0) {
    if (ssh_) ssh_free(ssh_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    ::close(fd_);
    throw Error("Cannot allocate an SSH session");
  }
  // libssh closes its descriptor when the session fails; ours stays valid for
  // the watchdog and the pump until the Conn goes, so a number reused by
  // another open() is never shut down by mistake.
  int dup_fd = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  ssh_options_set(ssh_, SSH_OPTIONS_FD, &dup_fd);
  thread_ = std::thread([this] { pump(); });
}

Conn::~Conn() {
  stop_ = true;
  wake();
  if (thread_.joinable()) thread_.join();
  {
    IoLock l(io_);
    if (ev_) {
      ssh_event_remove_session(ev_, ssh_);
      ssh_event_free(ev_);
    }
    if (sftp_) sftp_free(sftp_);
    // Non-blocking: the goodbye is sent if the socket takes it, never awaited.
    ssh_set_blocking(ssh_, 0);
    if (!dead_) ssh_disconnect(ssh_);
    ssh_free(ssh_);
  }
  ::close(fd_);
  ::close(wake_fd_);
}

void Conn::wake() {
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void Conn::kill() {
  dead_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  wake();
}

bool Conn::check_ended_locked() {
  if (dead_) return true;
  int st = ssh_get_status(ssh_);
  if (!ssh_is_connected(ssh_) || (st & (SSH_CLOSED | SSH_CLOSED_ERROR))) dead_ = true;
  return dead_;
}

bool Conn::closed() {
  if (dead_) return true;
  IoLock l(io_, std::try_to_lock);
  // Someone is in a call right now: that call will tell; the pump would
  // already have seen an ended session.
  if (!l) return false;
  return check_ended_locked();
}

void Conn::wait_io(int ms) {
  if (dead_) return;
  pollfd p{fd_, POLLIN, 0};
  ::poll(&p, 1, ms);
}

uint64_t Conn::rx_bytes() const {
  tcp_info ti{};
  socklen_t len = sizeof ti;
  if (getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) return 0;
  return ti.tcpi_bytes_received;
}

Conn::Deadline Conn::deadline(milliseconds after) {
  auto e = std::make_shared<Deadline::Entry>();
  e->at = Clock::now() + after;
  {
    std::lock_guard<std::mutex> l(dl_m_);
    deadlines_.push_back(e);
  }
  wake();
  return Deadline(this, std::move(e));
}

Conn::Deadline::~Deadline() {
  if (!e_) return;
  std::lock_guard<std::mutex> l(c_->dl_m_);
  c_->deadlines_.remove(e_);
}

void Conn::start_pump() {
  {
    IoLock l(io_);
    ev_ = ssh_event_new();
    if (ev_) ssh_event_add_session(ev_, ssh_);
  }
  if (ev_) pumping_ = true;
  wake();
}

void Conn::pump() {
  auto next_ka = Clock::time_point::max();
  uint64_t last_rx = 0;
  bool ka_sent = false;
  int unanswered = 0;
  while (!stop_) {
    auto now = Clock::now();
    auto wake_at = now + std::chrono::seconds(1);
    bool fire = false;
    {
      std::lock_guard<std::mutex> l(dl_m_);
      for (auto& e : deadlines_) {
        if (e->fired) continue;
        if (e->at <= now) {
          e->fired = true;
          fire = true;
        } else if (e->at < wake_at) {
          wake_at = e->at;
        }
      }
    }
    if (fire) kill();

    bool pumping = pumping_ && !dead_;
    if (pumping && next_ka == Clock::time_point::max()) next_ka = now + timing().keepalive;
    if (pumping && next_ka < wake_at) wake_at = next_ka;
    int ms = int(std::chrono::ceil<milliseconds>(wake_at - now).count());
    if (ms < 0) ms = 0;
    pollfd p[2] = {{wake_fd_, POLLIN, 0}, {fd_, short(pumping && paused_ == 0 ? POLLIN : 0), 0}};
    ::poll(p, 2, ms);
    if (p[0].revents) {
      uint64_t v;
      (void)!::read(wake_fd_, &v, sizeof v);
    }
    if (stop_) break;

    if (pumping && !dead_ && p[1].revents) {
      IoLock l(io_, std::defer_lock);
      // Busy: the caller holding the lock reads the socket itself.
      if (l.try_lock_for(milliseconds(20))) {
        int rc = ssh_event_dopoll(ev_, 0);
        bool ended = check_ended_locked();
        if (!ended && rc == SSH_ERROR && (p[1].revents & (POLLHUP | POLLERR))) dead_ = true;
      }
    }

    now = Clock::now();
    if (pumping && !dead_ && now >= next_ka) {
      uint64_t rx = rx_bytes();
      if (ka_sent && rx == last_rx) {
        if (++unanswered >= timing().max_unanswered) {
          kill();
          continue;
        }
      } else {
        unanswered = 0;
      }
      last_rx = rx;
      IoLock l(io_, std::defer_lock);
      // A call that holds the lock this long is waiting on the server: the
      // silence is counted all the same.
      if (l.try_lock_for(milliseconds(1000))) {
        last_rx = rx_bytes();
        ssh_set_blocking(ssh_, 0);
        ssh_send_keepalive(ssh_);
        ssh_set_blocking(ssh_, 1);
        check_ended_locked();
      }
      ka_sent = true;
      next_ka = Clock::now() + timing().keepalive;
    }
  }
}

std::string Conn::realpath(const std::string& path) {
  check_arg(path);
  IoLock l(io_);
  char* r = sftp_canonicalize_path(sftp_, path.c_str());
  if (!r) throw Error(err(sftp_));
  std::string out(r);
  ssh_string_free_char(r);
  return out;
}

void Conn::close_sftp() {
  auto d = deadline(timing().probe);
  IoLock l(io_);
  ssh_channel ch = sftp_ ? libssh_private::channel_of(sftp_) : nullptr;
  if (ch && ssh_channel_is_open(ch)) ssh_channel_close(ch);
}

Channel::~Channel() {
  auto l = conn_->io();
  if (ssh_channel_is_open(ch_)) {
    ssh_set_blocking(conn_->ssh(), 0);
    ssh_channel_close(ch_);
    ssh_set_blocking(conn_->ssh(), 1);
  }
  ssh_channel_free(ch_);
}

std::unique_ptr<Channel> open_channel(const std::shared_ptr<Conn>& conn) {
  auto l = conn->io();
  ssh_channel ch = ssh_channel_new(conn->ssh());
  if (!ch) throw Error(err(conn->ssh()));
  if (ssh_channel_open_session(ch) != SSH_OK) {
    std::string e = err(conn->ssh());
    ssh_channel_free(ch);
    throw Error(e);
  }
  return std::make_unique<Channel>(conn, ch);
}

std::string err(ssh_session s) {
  const char* e = s ? ssh_get_error(s) : nullptr;
  if (e && *e) return e;
  return "SSH error";
}

std::string err(sftp_session s) {
  if (!s) return "SFTP error";
  const char* e = ssh_get_error(libssh_private::session_of(s));
  if (e && *e) return e;
  const char* known = fx_status_text(uint32_t(sftp_get_error(s)));
  return known ? known : "SFTP error";
}

void check_arg(const std::string& text) {
  if (text.find('\0') != std::string::npos) throw Error("Argument invalide : caractère NUL");
}

}  // namespace velmor::sftp
