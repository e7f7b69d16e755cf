#include "sftp/conn.hpp"

#include <fcntl.h>
#include <libssh/server.h>  // ssh_send_keepalive (exported for clients too)
#include <linux/tcp.h>      // TCP_INFO with tcpi_bytes_received
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "core/error.hpp"
#include "fs/causes.hpp"
#include "sftp/engine.hpp"

namespace velmor::sftp {

namespace {
constexpr const char* kClosed = "Connection closed";
}

Timing& timing() {
  static Timing t;
  return t;
}

struct Conn::Job {
  std::function<bool(ssh_session)> step;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;
  void complete(std::exception_ptr e) {
    std::lock_guard<std::mutex> l(m);
    error = std::move(e);
    done = true;
    cv.notify_all();
  }
};

Conn::Conn(int fd) : fd_(fd) {
  wake_fd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  ssh_ = ssh_new();
  if (!ssh_ || !wake_fd_.valid()) {
    if (ssh_) ssh_free(ssh_);
    throw Error("Cannot allocate an SSH session");
  }
  // libssh closes its descriptor when the session fails; ours stays valid for
  // the loop until the Conn goes, so a number reused by another open() is
  // never shut down by mistake.
  lib_fd_ = fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
  ssh_options_set(ssh_, SSH_OPTIONS_FD, &lib_fd_);
  ssh_set_counters(ssh_, &counter_, nullptr);
  thread_ = std::thread([this] { loop(); });
}

Conn::~Conn() {
  stop_ = true;
  wake();
  if (thread_.joinable()) thread_.join();
  // The loop is gone: this thread is the session's only user now.
  {
    std::lock_guard<std::mutex> l(jobs_m_);
    for (auto& s : services_in_) services_.push_back(s);
    services_in_.clear();
    for (auto& j : jobs_in_) j->complete(std::make_exception_ptr(Error(kClosed)));
    jobs_in_.clear();
  }
  for (auto& j : jobs_) j->complete(std::make_exception_ptr(Error(kClosed)));
  for (auto& s : services_) {
    s->ended(kClosed);
    s->release();
  }
  services_.clear();
  if (sftp_) {
    sftp_->ended(kClosed);
    sftp_->release();
  }
  if (ev_) {
    ssh_event_remove_session(ev_, ssh_);
    ssh_event_free(ev_);
  }
  // Non-blocking: the goodbye is sent if the socket takes it, never awaited.
  ssh_set_blocking(ssh_, 0);
  if (!dead_) ssh_disconnect(ssh_);
  ssh_free(ssh_);
  // libssh leaves a descriptor it was given open (the server kept the
  // session of every closed connection until we exited). Closed here only
  // while it is still this socket: libssh may have closed it on a failure and
  // the number gone to another file since.
  struct stat ours, lib;
  if (lib_fd_ >= 0 && ::fstat(lib_fd_, &lib) == 0 && ::fstat(fd_.get(), &ours) == 0 && lib.st_dev == ours.st_dev &&
      lib.st_ino == ours.st_ino)
    ::close(lib_fd_);
  fd_.reset();
  wake_fd_.reset();
}

void Conn::wake() {
  uint64_t one = 1;
  (void)!::write(wake_fd_.get(), &one, sizeof one);
}

void Conn::kill() {
  dead_ = true;
  ::shutdown(fd_.get(), SHUT_RDWR);
  wake();
}

uint64_t Conn::rx_bytes() const {
  tcp_info ti{};
  socklen_t len = sizeof ti;
  if (getsockopt(fd_.get(), IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) return 0;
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

void Conn::start(ssh_channel sftp_channel) {
  ssh_set_blocking(ssh_, 0);
  ev_ = ssh_event_new();
  if (ev_) ssh_event_add_session(ev_, ssh_);
  sftp_ = std::make_shared<Sftp>(*this, sftp_channel);
  started_.store(true, std::memory_order_release);
  wake();
}

void Conn::add_service(std::shared_ptr<Service> s) {
  {
    std::lock_guard<std::mutex> l(jobs_m_);
    if (!ended_) {
      services_in_.push_back(std::move(s));
      wake();
      return;
    }
  }
  s->ended(kClosed);
}

void Conn::run_on_loop(std::function<bool(ssh_session)> step) {
  auto j = std::make_shared<Job>();
  j->step = std::move(step);
  {
    std::lock_guard<std::mutex> l(jobs_m_);
    if (ended_ || dead_ || !started_) throw Error(kClosed);
    jobs_in_.push_back(j);
  }
  wake();
  std::unique_lock<std::mutex> l(j->m);
  j->cv.wait(l, [&] { return j->done; });
  if (j->error) std::rethrow_exception(j->error);
}

bool Conn::check_ended() {
  if (dead_) return true;
  int st = ssh_get_status(ssh_);
  if (!ssh_is_connected(ssh_) || (st & (SSH_CLOSED | SSH_CLOSED_ERROR))) dead_ = true;
  return dead_;
}

void Conn::end_all(const std::string& why) {
  std::vector<std::shared_ptr<Job>> jobs;
  std::vector<std::shared_ptr<Service>> more;
  {
    std::lock_guard<std::mutex> l(jobs_m_);
    ended_ = true;
    jobs.swap(jobs_in_);
    more.swap(services_in_);
  }
  for (auto& s : more) services_.push_back(std::move(s));
  for (auto& j : jobs_) j->complete(std::make_exception_ptr(Error(why)));
  for (auto& j : jobs) j->complete(std::make_exception_ptr(Error(why)));
  jobs_.clear();
  if (sftp_) sftp_->ended(why);
  for (auto& s : services_) s->ended(why);
}

bool Conn::turn() {
  {
    std::lock_guard<std::mutex> l(jobs_m_);
    for (auto& j : jobs_in_) jobs_.push_back(std::move(j));
    jobs_in_.clear();
    for (auto& s : services_in_) services_.push_back(std::move(s));
    services_in_.clear();
  }
  bool moved = false;
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    bool done;
    std::exception_ptr e;
    try {
      done = (*it)->step(ssh_);
    } catch (...) {
      e = std::current_exception();
      done = true;
    }
    if (done) {
      (*it)->complete(std::move(e));
      it = jobs_.erase(it);
      moved = true;
    } else {
      ++it;
    }
  }
  auto serve = [&](Service& s) {
    if (s.finished) return;
    try {
      moved = s.service(ssh_) || moved;
    } catch (const Error& e) {
      s.ended(e.text());
      s.release();
      s.finished = true;
    }
  };
  for (auto& s : services_)
    if (s->interactive) serve(*s);
  if (sftp_) serve(*sftp_);
  for (auto& s : services_)
    if (!s->interactive) serve(*s);
  services_.erase(std::remove_if(services_.begin(), services_.end(), [](auto& s) { return s->finished.load(); }),
                  services_.end());
  return moved;
}

void Conn::loop() {
  auto next_ka = Clock::time_point::max();
  uint64_t last_rx = 0;
  bool ka_sent = false;
  int unanswered = 0;
  bool over = false;  // end_all() done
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

    bool started = started_.load(std::memory_order_acquire);
    bool moved = false;
    uint64_t taken_before = 0;
    if (started && !over) {
      taken_before = taken();
      if (!dead_) moved = turn();
      if (check_ended()) {
        end_all(end_text_.empty() ? kClosed : end_text_);
        over = true;
        moved = false;
      }
    }
    bool live = started && !over;

    if (live) {
      if (next_ka == Clock::time_point::max()) next_ka = now + timing().keepalive;
      now = Clock::now();
      if (now >= next_ka) {
        // A keepalive is counted once it is handed to the socket; the server's
        // silence since the last one is what counts against the connection.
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
        // The first call collects the answer to the previous keepalive when
        // there is one (and sends nothing); the second then sends.
        if (ssh_send_keepalive(ssh_) != SSH_AGAIN) ssh_send_keepalive(ssh_);
        ka_sent = true;
        next_ka = now + timing().keepalive;
      }
      if (next_ka < wake_at) wake_at = next_ka;
      // Any libssh call may read the socket and file what it read under a
      // channel this turn already served (a read of one stream or channel
      // takes in packets for all of them); the socket then shows nothing new
      // and the data would wait for the timer. Whatever was taken in, the
      // next turn hands it out.
      if (!moved && !dead_ && taken() != taken_before) moved = true;
    }

    int ms = 0;
    if (!moved) {
      ms = int(std::chrono::ceil<milliseconds>(wake_at - Clock::now()).count());
      if (ms < 0) ms = 0;
    }
    short ev = 0;
    if (live) {
      ev = POLLIN;
      if (ssh_get_poll_flags(ssh_) & SSH_WRITE_PENDING) ev |= POLLOUT;
    }
    pollfd p[2] = {{wake_fd_.get(), POLLIN, 0}, {fd_.get(), ev, 0}};
    if (::poll(p, 2, ms) == 0 && ms > 0) timer_wakes_.fetch_add(1, std::memory_order_relaxed);
    if (p[0].revents) {
      uint64_t v;
      (void)!::read(wake_fd_.get(), &v, sizeof v);
    }
    if (stop_) break;
    if (live && !dead_ && p[1].revents) {
      int rc = ev_ ? ssh_event_dopoll(ev_, 0) : SSH_OK;
      if (rc == SSH_ERROR && (p[1].revents & (POLLHUP | POLLERR))) dead_ = true;
    }
  }
}

std::string Conn::realpath(const std::string& path) {
  check_arg(path);
  if (!sftp_) throw Error(kClosed);
  return sftp_->realpath(path);
}

void Conn::close_sftp() {
  if (sftp_) sftp_->shut();
  {
    std::lock_guard<std::mutex> l(lanes_m_);
    for (auto& s : lanes_) s->shut();
  }
  wake();
}

std::vector<std::shared_ptr<Sftp>> Conn::lanes(size_t count) {
  std::lock_guard<std::mutex> l(lanes_m_);
  lanes_.erase(std::remove_if(lanes_.begin(), lanes_.end(), [](auto& s) { return s->broken(); }), lanes_.end());
  if (lanes_.size() < count && !lanes_refused_ && !dead_) {
    // All asked for at once: each costs round trips (open, subsystem, INIT),
    // paid once for all of them rather than once per channel.
    struct Opening {
      ssh_channel ch = nullptr;
      bool subsystem = false, done = false;
    };
    std::vector<Opening> want(count - lanes_.size());
    try {
      run_on_loop([&](ssh_session s) {
        bool all = true;
        for (auto& o : want) {
          if (o.done) continue;
          if (!o.ch && !(o.ch = ssh_channel_new(s))) {
            o.done = true;
            continue;
          }
          int rc = o.subsystem ? ssh_channel_request_subsystem(o.ch, "sftp") : ssh_channel_open_session(o.ch);
          if (rc == SSH_AGAIN) {
            all = false;
          } else if (rc != SSH_OK) {
            ssh_channel_free(o.ch);
            o.ch = nullptr;
            o.done = true;
          } else if (o.subsystem) {
            o.done = true;
          } else {
            o.subsystem = true;
            all = false;
          }
        }
        return all;
      });
    } catch (const Error&) {
      // The connection ended: its session frees the channels with it.
      lanes_refused_ = true;
      want.clear();
    }
    std::vector<std::shared_ptr<Sftp>> fresh;
    for (auto& o : want) {
      if (!o.ch) {
        // A server that allows fewer sessions: the transfers do with what is open.
        lanes_refused_ = true;
        continue;
      }
      auto lane = std::make_shared<Sftp>(*this, o.ch);
      add_service(lane);
      lane->send_init();
      fresh.push_back(std::move(lane));
    }
    for (auto& lane : fresh) {
      try {
        lane->init();
        lanes_.push_back(std::move(lane));
      } catch (const Error&) {
        lanes_refused_ = true;
      }
    }
  }
  std::vector<std::shared_ptr<Sftp>> out(lanes_.begin(), lanes_.begin() + std::min(count, lanes_.size()));
  return out;
}

// ---------------------------------------------------------------- channels

struct Channel::State : Conn::Service {
  static constexpr size_t kHold = 1u << 20;  // output held before the window closes
  // A terminal's reader takes output only as its tab draws it: held output
  // is what an interrupt has to wait behind, so little is held.
  static constexpr size_t kTermHold = 64u << 10;
  size_t hold() const { return interactive ? kTermHold : kHold; }
  ssh_channel ch = nullptr;
  std::mutex m;
  std::condition_variable cv;
  std::string out, err_out, in;
  bool ended_ = false;
  bool closing = false;
  std::shared_ptr<Conn::Sessions> sessions;  // told when the channel is freed

  bool service(ssh_session) override {
    std::lock_guard<std::mutex> l(m);
    if (closing) {
      release_locked();
      ended_ = true;
      finished = true;
      cv.notify_all();
      return false;
    }
    if (ended_ || !ch) return false;
    bool moved = false;
    while (!in.empty()) {
      uint32_t win = ssh_channel_window_size(ch);
      if (win == 0) break;
      uint32_t n = uint32_t(std::min<size_t>(in.size(), win));
      int w = ssh_channel_write(ch, in.data(), n);
      if (w <= 0) break;
      in.erase(0, size_t(w));
      moved = true;
      if (uint32_t(w) < n) break;
    }
    char buf[16384];
    for (int is_stderr = 0; is_stderr < 2; ++is_stderr) {
      std::string& dst = is_stderr ? err_out : out;
      if (dst.size() >= hold()) continue;
      // Every read makes libssh grant the server a whole window again,
      // whatever it still holds: what it holds is taken whole, or reading in
      // pieces behind a fast sender would let it buffer without end.
      int avail = ssh_channel_poll(ch, is_stderr);
      while (avail > 0) {
        int n = ssh_channel_read_nonblocking(ch, buf, uint32_t(std::min<int>(avail, int(sizeof buf))), is_stderr);
        if (n <= 0) break;
        dst.append(buf, size_t(n));
        avail -= n;
        moved = true;
      }
    }
    if (!moved && (!ssh_channel_is_open(ch) || ssh_channel_is_eof(ch))) {
      // The end of file may come before the last data is read out.
      if (ssh_channel_poll(ch, 0) <= 0 && ssh_channel_poll(ch, 1) <= 0) ended_ = true;
    }
    if (moved || ended_) cv.notify_all();
    return moved;
  }
  void ended(const std::string&) override {
    std::lock_guard<std::mutex> l(m);
    ended_ = true;
    cv.notify_all();
  }
  void release() override {
    std::lock_guard<std::mutex> l(m);
    release_locked();
  }
  void release_locked() {
    if (!ch) return;
    if (ssh_channel_is_open(ch)) ssh_channel_close(ch);
    ssh_channel_free(ch);
    ch = nullptr;
    if (sessions && interactive) --sessions->terminals;
    if (sessions) {
      std::lock_guard<std::mutex> l(sessions->m);
      --sessions->open;
      ++sessions->freed;
      sessions->last_freed = Clock::now();
      sessions->cv.notify_all();
    }
  }
};

Channel::Channel(std::shared_ptr<Conn> conn, std::shared_ptr<State> st) : conn_(std::move(conn)), st_(std::move(st)) {}

Channel::~Channel() {
  {
    std::lock_guard<std::mutex> l(st_->m);
    st_->closing = true;
  }
  conn_->wake();
}

void Channel::exec(const std::string& command) {
  check_arg(command);
  auto st = st_;
  conn_->run_on_loop([st, &command](ssh_session s) {
    std::lock_guard<std::mutex> l(st->m);
    if (!st->ch) throw Error(kClosed);
    int rc = ssh_channel_request_exec(st->ch, command.c_str());
    if (rc == SSH_AGAIN) return false;
    if (rc != SSH_OK) throw Error(request_err(s));
    return true;
  });
}

namespace {

// One request on the channel, retried on each turn until libssh has sent it.
void channel_step(Conn& conn, const std::shared_ptr<Channel::State>& st, std::function<int(ssh_channel)> req);

}  // namespace

void Channel::request_pty(int cols, int rows) {
  channel_step(*conn_, st_,
               [cols, rows](ssh_channel ch) { return ssh_channel_request_pty_size(ch, "xterm-256color", cols, rows); });
  std::lock_guard<std::mutex> l(st_->m);
  if (st_->ch && st_->sessions && !st_->interactive.exchange(true)) ++st_->sessions->terminals;
}

void Channel::shell() {
  channel_step(*conn_, st_, [](ssh_channel ch) { return ssh_channel_request_shell(ch); });
}

void Channel::window_change(int cols, int rows) {
  channel_step(*conn_, st_, [cols, rows](ssh_channel ch) { return ssh_channel_change_pty_size(ch, cols, rows); });
}

void Channel::write(std::string_view bytes) {
  {
    std::lock_guard<std::mutex> l(st_->m);
    if (st_->ended_ || st_->closing || !st_->ch) throw Error(kClosed);
    st_->in.append(bytes);
  }
  conn_->wake();
}

size_t Channel::wait_input(size_t below, milliseconds most) {
  std::unique_lock<std::mutex> l(st_->m);
  st_->cv.wait_for(l, most, [&] { return st_->in.size() <= below || st_->ended_ || st_->closing || !st_->ch; });
  if (st_->ended_ || st_->closing || !st_->ch) throw Error(kClosed);
  return st_->in.size();
}

void Channel::close() {
  {
    std::lock_guard<std::mutex> l(st_->m);
    st_->closing = true;
  }
  conn_->wake();
}

bool Channel::read(std::string& out, std::string* err_out, int ms, size_t most) {
  std::unique_lock<std::mutex> l(st_->m);
  st_->cv.wait_for(l, milliseconds(ms), [&] { return !st_->out.empty() || !st_->err_out.empty() || st_->ended_; });
  bool full = st_->out.size() >= st_->hold() || st_->err_out.size() >= st_->hold();
  bool took = false;
  auto take = [&](std::string& from, std::string* to) {
    size_t n = std::min(most, from.size());
    if (to) to->append(from, 0, n);
    from.erase(0, n);
    took = took || n > 0;
  };
  take(st_->out, &out);
  take(st_->err_out, err_out);
  bool left = !st_->out.empty() || !st_->err_out.empty();
  full = full && st_->out.size() < st_->hold() && st_->err_out.size() < st_->hold();
  bool more = !st_->ended_ || took || left;
  l.unlock();
  if (full) conn_->wake();  // room again: the loop reads on
  return more;
}

namespace {

void channel_step(Conn& conn, const std::shared_ptr<Channel::State>& st, std::function<int(ssh_channel)> req) {
  conn.run_on_loop([st, &req](ssh_session s) {
    std::lock_guard<std::mutex> l(st->m);
    if (!st->ch || st->ended_ || st->closing) throw Error(kClosed);
    int rc = req(st->ch);
    if (rc == SSH_AGAIN) return false;
    if (rc != SSH_OK) throw Error(request_err(s));
    return true;
  });
}

}  // namespace

std::unique_ptr<Channel> open_channel(const std::shared_ptr<Conn>& conn) {
  auto st = std::make_shared<Channel::State>();
  ssh_channel ch = nullptr;
  Conn::Sessions& g = *conn->sessions;
  {
    std::lock_guard<std::mutex> l(g.m);
    ++g.opening;
  }
  bool opened = false;
  // Counted as opening until counted as open, so a refusal seen meanwhile by
  // another caller is known to be about our own sessions.
  auto settle = [&](void*) {
    std::lock_guard<std::mutex> l(g.m);
    --g.opening;
    if (opened) ++g.open;
  };
  std::unique_ptr<void, decltype(settle)> guard(&g, settle);
  conn->run_on_loop([&](ssh_session s) {
    if (!ch) {
      ch = ssh_channel_new(s);
      if (!ch) throw Error(err(s));
    }
    int rc = ssh_channel_open_session(ch);
    if (rc == SSH_AGAIN) return false;
    if (rc != SSH_OK) {
      std::string e = err(s);
      ssh_channel_free(ch);
      ch = nullptr;
      throw Error(e);
    }
    st->ch = ch;
    return true;
  });
  opened = true;
  guard.reset();
  st->sessions = conn->sessions;
  conn->add_service(st);
  return std::make_unique<Channel>(conn, st);
}

std::unique_ptr<Channel> open_channel_when_free(const std::shared_ptr<Conn>& conn, milliseconds wait) {
  auto until = Clock::now() + wait;
  for (;;) {
    try {
      return open_channel(conn);
    } catch (const Error&) {
      Conn::Sessions& g = *conn->sessions;
      std::unique_lock<std::mutex> l(g.m);
      // None of ours open or just closed: the refusal is not about how many
      // we hold.
      bool ours = g.open > 0 || g.opening > 0 || Clock::now() - g.last_freed < std::chrono::seconds(2);
      if (conn->closed() || !ours || Clock::now() >= until) throw;
      // The server frees a session a moment after our close: tried again
      // when one of ours goes, and every 100 ms meanwhile.
      uint64_t freed = g.freed;
      g.cv.wait_until(l, std::min(until, Clock::now() + milliseconds(100)), [&] { return g.freed != freed; });
    }
  }
}

// ---------------------------------------------------------------- texts

std::string request_err(ssh_session s) {
  // A server that keeps an account to file transfers refuses commands,
  // shells and terminals alike.
  if (s && ssh_get_error_code(s) == SSH_REQUEST_DENIED) return fs::kSansCommandes;
  return err(s);
}

std::string err(ssh_session s) {
  const char* e = s ? ssh_get_error(s) : nullptr;
  if (e && *e) return e;
  return "SSH error";
}

void check_arg(const std::string& text) {
  if (text.find('\0') != std::string::npos) throw Error("Argument invalide : caractère NUL");
}

}  // namespace velmor::sftp
