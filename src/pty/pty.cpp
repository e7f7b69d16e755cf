#include "pty/pty.hpp"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <thread>

#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/paths.hpp"
#include "fs/codec.hpp"

extern char** environ;

namespace velmor::pty {

namespace {

constexpr const char* kClosed = "Terminal fermé";
// Input the terminal could not take yet (its program does not read); beyond
// this a write is refused rather than growing without end.
constexpr size_t kMaxPending = 8u << 20;
// How long a killed child has to end after the hangup before SIGKILL.
constexpr auto kGrace = std::chrono::seconds(2);

uint16_t at_least_one(uint16_t v) { return v == 0 ? 1 : v; }

struct winsize size_of(uint16_t cols, uint16_t rows) {
  struct winsize ws {};
  ws.ws_col = at_least_one(cols);
  ws.ws_row = at_least_one(rows);
  return ws;
}

// The child process. Reaping and signalling share one lock, so a signal never
// reaches a process that took over the number of a reaped child.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid() const { return pid_; }
  bool exited() {
    std::lock_guard<std::mutex> l(m_);
    return reap_locked();
  }
  void signal(int sig) {
    std::lock_guard<std::mutex> l(m_);
    if (reap_locked()) return;
    ::kill(-pid_, sig);  // its process group (it leads its own session)
    ::kill(pid_, sig);
  }
  void wait_blocking() {
    std::lock_guard<std::mutex> l(m_);
    if (reaped_) return;
    int st;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }

 private:
  bool reap_locked() {
    if (reaped_) return true;
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) reaped_ = true;
    return reaped_;
  }
  std::mutex m_;
  pid_t pid_;
  bool reaped_ = false;
};

// What a session and its reader thread share: the writing handle with the input
// waiting for room, and the descriptor that wakes the reader.
struct Link {
  Fd writer;
  Fd wake;
  std::mutex m;
  std::condition_variable taken;  // pending shrank, or the terminal is gone
  std::string pending;
  bool stopped = false;  // killed: the reader leaves
  bool reader_done = false;
  // Output sent but not yet taken by the tab; once the tab acknowledges what
  // it has drawn, the reader stops reading while this is above kWindow.
  int64_t unacked = 0;
  bool flow = false;
  void poke() {
    uint64_t one = 1;
    ssize_t r = ::write(wake.get(), &one, sizeof one);
    (void)r;
  }
  // Writes what the terminal takes now; the caller holds m.
  int flush_locked() {
    while (!pending.empty()) {
      ssize_t n = ::write(writer.get(), pending.data(), pending.size());
      if (n > 0) {
        pending.erase(0, (size_t)n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return 0;
      } else {
        int e = n < 0 ? errno : EIO;
        pending.clear();
        return e;
      }
    }
    return 0;
  }
};

// Each terminal's output is a stream of its own: its backlog never delays
// another terminal's events.
std::string stream_of(uint32_t id) { return "pty/" + std::to_string(id); }

void emit_data(App& app, uint32_t id, const char* bytes, size_t n) {
  app.events().emit_bytes(stream_of(id), "pty-data", id, std::string_view(bytes, n));
}

void reader(App& app, uint32_t id, int fd, std::shared_ptr<Link> link, std::shared_ptr<Child> child) {
  std::vector<char> buf(kChunk);
  bool killed = false;
  for (;;) {
    bool want_out, want_in;
    {
      std::lock_guard<std::mutex> l(link->m);
      if (link->stopped) {
        killed = true;
        break;
      }
      want_out = !link->pending.empty();
      want_in = !link->flow || link->unacked < flow_window();
    }
    short events = (short)((want_in ? POLLIN : 0) | (want_out ? POLLOUT : 0));
    // The terminal is left out while it has nothing to do for us: a hung-up
    // terminal reports POLLHUP whatever is asked.
    struct pollfd fds[2] = {{link->wake.get(), POLLIN, 0}, {fd, events, 0}};
    if (poll(fds, events ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      ssize_t r = ::read(link->wake.get(), &v, sizeof v);
      (void)r;
    }
    if (!events) continue;
    if (fds[1].revents & (POLLOUT | POLLERR | POLLHUP) && want_out) {
      std::lock_guard<std::mutex> l(link->m);
      link->flush_locked();
      link->taken.notify_all();
    }
    if (want_in && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n > 0) {
        // What is already there joins this chunk (a flood arrives in pieces of
        // a few KiB); nothing waits for more.
        while ((size_t)n < buf.size()) {
          ssize_t more = ::read(fd, buf.data() + n, buf.size() - (size_t)n);
          if (more <= 0) break;
          n += more;
        }
        {
          std::lock_guard<std::mutex> l(link->m);
          link->unacked += n;
        }
        emit_data(app, id, buf.data(), (size_t)n);
      } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        continue;
      } else {
        break;  // EIO once no process holds the terminal, or end of data
      }
    }
  }
  close(fd);
  {
    std::lock_guard<std::mutex> l(link->m);
    link->reader_done = true;
    link->taken.notify_all();
  }
  // Without our descriptors the terminal hangs up once the session is gone too.
  link.reset();
  app.events().emit_stream(stream_of(id), "pty-exit", std::to_string(id));

  if (killed) {
    // The hangup and SIGHUP end a well-behaved child; one that ignores them
    // gets SIGKILL after a grace period.
    auto end = std::chrono::steady_clock::now() + kGrace;
    while (!child->exited() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!child->exited()) {
      child->signal(SIGKILL);
      child->wait_blocking();
    }
    return;
  }
  // The output ended: the child is exiting (or closed its terminal); reap it.
  auto pause = std::chrono::milliseconds(1);
  while (!child->exited()) {
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(1000));
  }
}

std::string find_on_path(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* p = std::getenv("PATH");
  std::string path = p && *p ? p : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + program;
    struct stat st;
    if (stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(cand.c_str(), X_OK) == 0) return cand;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  throw Error(err(ENOENT));
}

std::string account_home() {
  struct passwd pw, *res = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir) return res->pw_dir;
  return "/";
}

bool is_dir(const std::string& p) {
  struct stat st;
  return !p.empty() && stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

[[noreturn]] void fail_spawn(int e) { throw Error(err(e)); }

}  // namespace

// One running local terminal.
class Session {
 public:
  Fd master;
  std::shared_ptr<Link> link;
  std::shared_ptr<Child> child;
  bool shell = false;
  std::mutex m;  // one operation on this terminal at a time
};

std::string err(int errnum) { return fs::err(errnum); }

int64_t& flow_window() {
  static int64_t window = 4ll << 20;
  return window;
}

std::string user_shell() {
  const char* s = std::getenv("SHELL");
  if (s && *s && g_utf8_validate(s, -1, nullptr)) return s;
  struct passwd pw, *res = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_shell && *res->pw_shell)
    return res->pw_shell;
  return "/bin/sh";
}

std::string shell_name() {
  std::string sh = user_shell();
  while (sh.size() > 1 && sh.back() == '/') sh.pop_back();
  return sh.substr(sh.rfind('/') + 1);
}

std::vector<std::string> child_env(char** env) {
  std::vector<std::string> out;
  for (char** e = env; e && *e; ++e) {
    std::string_view kv(*e);
    std::string_view name = kv.substr(0, kv.find('='));
    if (name == "CLAUDECODE" || name == "CLAUDE_PID" || name == "CLAUDE_EFFORT" || name.rfind("CLAUDE_CODE_", 0) == 0 ||
        name == "TERM" || name == "COLORTERM")
      continue;
    out.emplace_back(kv);
  }
  out.emplace_back("TERM=xterm-256color");
  out.emplace_back("COLORTERM=truecolor");
  return out;
}

Plan plan(const SpawnArgs& a) {
  Plan p;
  if (!a.program) {
    std::string sh = user_shell();
    p.path = find_on_path(sh);
    p.argv = {sh, "-l"};
  } else {
    p.path = find_on_path(*a.program);
    p.argv = {*a.program};
    if (a.args) p.argv.insert(p.argv.end(), a.args->begin(), a.args->end());
  }
  p.env = child_env(environ);
  std::string home = home_folder();
  p.home = home.empty() ? account_home() : home;
  p.dir = a.cwd ? *a.cwd : home;
  if (!is_dir(p.dir)) p.dir.clear();
  return p;
}

std::string busy_name(const std::string& comm) {
  gchar* valid = g_utf8_make_valid(comm.data(), (gssize)comm.size());
  std::string s(valid);
  g_free(valid);
  size_t b = s.find_first_not_of(" \t\r\n\f\v");
  size_t e = s.find_last_not_of(" \t\r\n\f\v");
  s = b == std::string::npos ? "" : s.substr(b, e - b + 1);
  size_t slash = s.rfind('/');
  if (slash != std::string::npos) s = s.substr(slash + 1);
  s.erase(0, s.find_first_not_of('-') == std::string::npos ? s.size() : s.find_first_not_of('-'));
  return s.empty() ? "?" : s;
}

uint32_t spawn(App& app, Ptys& ptys, const SpawnArgs& a) {
  Plan p = plan(a);

  Fd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.valid()) fail_spawn(errno);
  if (grantpt(master.get()) != 0 || unlockpt(master.get()) != 0) fail_spawn(errno);
  char name[128];
  if (ptsname_r(master.get(), name, sizeof name) != 0) fail_spawn(errno);
  Fd slave(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave.valid()) fail_spawn(errno);
  struct winsize ws = size_of(a.cols, a.rows);
  if (ioctl(master.get(), TIOCSWINSZ, &ws) != 0) fail_spawn(errno);
  // Input is UTF-8: an erase takes back a whole character, not its last byte.
  struct termios tio {};
  if (tcgetattr(slave.get(), &tio) == 0) {
    tio.c_iflag |= IUTF8;
    tcsetattr(slave.get(), TCSANOW, &tio);
  }

  int errpipe[2];
  if (pipe2(errpipe, O_CLOEXEC) != 0) fail_spawn(errno);
  Fd err_r(errpipe[0]), err_w(errpipe[1]);

  // Everything the child needs is built before fork: after it, only
  // async-signal-safe calls.
  std::vector<char*> argv, envp;
  for (auto& s : p.argv) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : p.env) envp.push_back(s.data());
  envp.push_back(nullptr);
  struct rlimit rl {};
  int max_fd = 65536;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < (1u << 20))
    max_fd = (int)rl.rlim_cur;

  pid_t pid = fork();
  if (pid < 0) fail_spawn(errno);
  if (pid == 0) {
    // Dispositions and mask as a fresh program expects them, whatever the
    // application set up for its own threads.
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int s = 1; s < NSIG; ++s)
      if (s != SIGKILL && s != SIGSTOP) sigaction(s, &dfl, nullptr);
#if defined(__x86_64__) || defined(__aarch64__)
    // glibc refuses to touch the signals it keeps for itself (32 up to
    // SIGRTMIN), so an ignore inherited on one of them would reach the shell;
    // the kernel call resets them too.
    struct {
      void (*handler)(int);
      unsigned long flags;
      void (*restorer)();
      unsigned long mask;
    } kdfl{SIG_DFL, 0, nullptr, 0};
    for (int s = 32; s < SIGRTMIN; ++s) syscall(SYS_rt_sigaction, s, &kdfl, nullptr, sizeof kdfl.mask);
#endif
    setsid();
    ioctl(slave.get(), TIOCSCTTY, 0);
    dup2(slave.get(), 0);
    dup2(slave.get(), 1);
    dup2(slave.get(), 2);
    // The error pipe goes to 3, every other inherited descriptor is closed.
    int ew = err_w.get();
    if (ew != 3) {
      dup3(ew, 3, O_CLOEXEC);
    } else {
      fcntl(3, F_SETFD, FD_CLOEXEC);
    }
    if (close_range(4, ~0U, 0) != 0)
      for (int fd = 4; fd < max_fd; ++fd) close(fd);
    if (p.dir.empty() || chdir(p.dir.c_str()) != 0) {
      if (chdir(p.home.c_str()) != 0) {
        // stays where the application is
      }
    }
    execve(p.path.c_str(), argv.data(), envp.data());
    int e = errno;
    ssize_t w = ::write(3, &e, sizeof e);
    (void)w;
    _exit(127);
  }

  auto child = std::make_shared<Child>(pid);
  slave.reset();
  err_w.reset();
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(err_r.get(), &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  if (got == (ssize_t)sizeof child_errno) {
    child->wait_blocking();
    fail_spawn(child_errno);
  }

  Fd rfd(fcntl(master.get(), F_DUPFD_CLOEXEC, 0));
  Fd wfd(rfd.valid() ? fcntl(master.get(), F_DUPFD_CLOEXEC, 0) : -1);
  Fd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!rfd.valid() || !wfd.valid() || !wake.valid()) {
    int e = errno;
    rfd.reset(), wfd.reset(), wake.reset();
    child->signal(SIGKILL);
    child->wait_blocking();
    fail_spawn(e);
  }
  fcntl(rfd.get(), F_SETFL, fcntl(rfd.get(), F_GETFL) | O_NONBLOCK);
  fcntl(wfd.get(), F_SETFL, fcntl(wfd.get(), F_GETFL) | O_NONBLOCK);

  auto session = std::make_shared<Session>();
  session->master = std::move(master);
  session->link = std::make_shared<Link>();
  session->link->writer = std::move(wfd);
  session->link->wake = std::move(wake);
  session->child = child;
  session->shell = !a.program.has_value();

  uint32_t id = ptys.counter.fetch_add(1) + 1;
  {
    std::lock_guard<std::mutex> l(ptys.m);
    ptys.sessions[id] = session;
  }
  try {
    std::thread(reader, std::ref(app), id, rfd.get(), session->link, child).detach();
    rfd.release();  // the reader closes it
  } catch (const std::system_error& e) {
    rfd.reset();
    kill(ptys, id);
    throw Error(err(e.code().value()));
  }
  return id;
}

namespace {

std::shared_ptr<Session> find(Ptys& ptys, uint32_t id) {
  std::lock_guard<std::mutex> l(ptys.m);
  auto it = ptys.sessions.find(id);
  return it == ptys.sessions.end() ? nullptr : it->second;
}

}  // namespace

void write(Ptys& ptys, uint32_t id, const std::string& data) {
  auto s = find(ptys, id);
  if (!s) throw Error(kClosed);
  std::lock_guard<std::mutex> sl(s->m);
  auto& link = *s->link;
  std::lock_guard<std::mutex> l(link.m);
  if (link.pending.size() + data.size() > kMaxPending) throw Error(err(EAGAIN));
  bool queued = !link.pending.empty();
  link.pending += data;
  if (queued) return;  // the reader is already waiting for room
  if (int e = link.flush_locked()) throw Error(err(e));
  if (!link.pending.empty()) {
    if (link.reader_done) {
      link.pending.clear();
      throw Error(err(EIO));
    }
    link.poke();
  }
}

size_t drain(Ptys& ptys, uint32_t id, size_t below, std::chrono::milliseconds most) {
  auto s = find(ptys, id);
  if (!s) throw Error(kClosed);
  std::shared_ptr<Link> link = s->link;
  s.reset();
  if (!link) throw Error(kClosed);
  std::unique_lock<std::mutex> l(link->m);
  link->taken.wait_for(l, most, [&] { return link->pending.size() <= below || link->reader_done || link->stopped; });
  if (link->stopped) throw Error(kClosed);
  return link->pending.size();
}

void ack(Ptys& ptys, uint32_t id, uint64_t bytes) {
  auto s = find(ptys, id);
  if (!s) return;
  {
    std::lock_guard<std::mutex> l(s->link->m);
    s->link->flow = true;
    s->link->unacked -= (int64_t)std::min<uint64_t>(bytes, 1ull << 40);
  }
  s->link->poke();
}

void resize(Ptys& ptys, uint32_t id, uint16_t cols, uint16_t rows) {
  auto s = find(ptys, id);
  if (!s) throw Error(kClosed);
  std::lock_guard<std::mutex> sl(s->m);
  struct winsize ws = size_of(cols, rows);
  if (ioctl(s->master.get(), TIOCSWINSZ, &ws) != 0) throw Error(err(errno));
}

std::optional<std::string> busy(Ptys& ptys, uint32_t id) {
  auto s = find(ptys, id);
  if (!s || !s->shell) return std::nullopt;
  std::lock_guard<std::mutex> sl(s->m);
  if (s->child->exited()) return std::nullopt;
  pid_t pg = tcgetpgrp(s->master.get());
  if (pg <= 0 || pg == s->child->pid()) return std::nullopt;
  // What `ps -o comm=` prints, read where ps reads it.
  std::ifstream f("/proc/" + std::to_string(pg) + "/comm", std::ios::binary);
  std::string comm;
  if (f) std::getline(f, comm, '\0');
  return busy_name(comm);
}

void kill(Ptys& ptys, uint32_t id) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard<std::mutex> l(ptys.m);
    auto it = ptys.sessions.find(id);
    if (it == ptys.sessions.end()) return;
    s = std::move(it->second);
    ptys.sessions.erase(it);
  }
  std::lock_guard<std::mutex> sl(s->m);
  {
    std::lock_guard<std::mutex> l(s->link->m);
    s->link->stopped = true;
    s->link->pending.clear();
    s->link->taken.notify_all();
  }
  s->link->poke();
  s->child->signal(SIGHUP);
  s->child->signal(SIGCONT);
  s->link.reset();
}

void register_commands(Dispatcher& d, std::shared_ptr<Ptys> state) {
  using Str = std::string;
  auto P = [state](Call&) -> Ptys& { return *state; };
  d.add<uint16_t, uint16_t, std::optional<Str>, std::optional<Str>, std::optional<std::vector<Str>>>(
      "pty_spawn", Runs::Main, {"cols", "rows", "cwd", "program", "args"},
      [P](Call& c, uint16_t cols, uint16_t rows, std::optional<Str> cwd, std::optional<Str> program,
          std::optional<std::vector<Str>> args) {
        SpawnArgs a{cols, rows, std::move(cwd), std::move(program), std::move(args)};
        return spawn(c.app, P(c), a);
      });
  d.add<uint32_t, Str>("pty_write", Runs::Main, {"id", "data"},
                       [P](Call& c, uint32_t id, Str data) { write(P(c), id, data); });
  d.add<uint32_t, uint16_t, uint16_t>(
      "pty_resize", Runs::Main, {"id", "cols", "rows"},
      [P](Call& c, uint32_t id, uint16_t cols, uint16_t rows) { resize(P(c), id, cols, rows); });
  // Waits (off the main thread) until the input waiting for the terminal is
  // at most `below` bytes, or a few seconds; answers what still waits. A
  // paste goes in pieces this way, never more than a piece ahead.
  d.add<uint32_t, uint64_t>("pty_drain", Runs::Runtime, {"id", "below"}, [P](Call& c, uint32_t id, uint64_t below) {
    return drain(P(c), id, (size_t)below, std::chrono::seconds(5));
  });
  d.add<uint32_t, uint64_t>("pty_ack", Runs::Main, {"id", "bytes"},
                            [P](Call& c, uint32_t id, uint64_t bytes) { ack(P(c), id, bytes); });
  d.add<uint32_t>("pty_busy", Runs::Main, {"id"}, [P](Call& c, uint32_t id) { return busy(P(c), id); });
  d.add<uint32_t>("pty_kill", Runs::Main, {"id"}, [P](Call& c, uint32_t id) { kill(P(c), id); });
  d.add("pty_shell", Runs::Main, {}, [](Call&) { return shell_name(); });
}

}  // namespace velmor::pty
