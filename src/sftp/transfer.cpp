#include "sftp/transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/inflight.hpp"
#include "fs/atomic.hpp"
#include "fs/codec.hpp"
#include "sftp/engine.hpp"
#include "sftp/files.hpp"
#include "sftp/wrapper.hpp"

namespace velmor::sftp {

namespace {

constexpr size_t kChunk = 262144;
// From this size on an upload also goes through further channels (each a
// window of its own at the server: sshd's 2 MiB per round trip is otherwise
// the ceiling on a distant link) where the server allows them.
constexpr uint64_t kLanesFrom = 8u << 20;
// Beyond this round trip the window is the ceiling: more channels.
constexpr auto kFar = std::chrono::milliseconds(30);
constexpr size_t kFarLanes = 3;
constexpr const char* kCancelled = "Transfert annulé";

using Counter = std::shared_ptr<std::atomic<uint64_t>>;
using Flag = std::shared_ptr<std::atomic<bool>>;

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A remote file that is not closed properly is released with a close request
// nobody waits for.
struct RemoteFile {
  RemoteFile(Sftp& sftp, std::string h) : e(sftp), handle(std::move(h)) {}
  Sftp& e;
  std::string handle;
  bool closed = false;
  ~RemoteFile() {
    if (!closed) e.close_nowait(handle);
  }
};

// Temporary files of upload attempts that died with their connection (never
// one still being written), by connection: the next upload attempt on that
// connection removes them.
struct Stale {
  std::mutex m;
  std::vector<std::string> paths;
  void add(const std::string& p) {
    std::lock_guard<std::mutex> l(m);
    paths.push_back(p);
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> l(m);
    return std::exchange(paths, {});
  }
};

std::shared_ptr<Stale> stale_for(const Sftps& sftps, uint32_t conn) {
  static std::mutex m;
  static std::map<std::pair<const Sftps*, uint32_t>, std::shared_ptr<Stale>> all;
  std::lock_guard<std::mutex> l(m);
  auto& s = all[{&sftps, conn}];
  if (!s) s = std::make_shared<Stale>();
  return s;
}

void remove_stale(Sftp& e, Stale& stale) {
  std::vector<std::string> paths = stale.take();
  for (size_t i = 0; i < paths.size(); ++i) {
    try {
      e.try_remove(paths[i]);
    } catch (const Error&) {
      // The channel failed: the rest waits for a later attempt.
      for (; i < paths.size(); ++i) stale.add(paths[i]);
      throw;
    }
  }
}

// ".{name}.kelvaran-tmp-{random}" beside the target, as local saves name theirs.
std::string temp_beside(const std::string& target) {
  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string name = target.substr(dir.size());
  if (name.size() > 200) name.resize(200);  // room for the rest within a file name's 255 bytes
  return dir + "." + name + ".kelvaran-tmp-" + fs::random_suffix();
}

constexpr uint32_t kTypeMask = 0170000, kRegular = 0100000, kLink = 0120000;

// Where an upload puts its bytes: a fresh temporary file renamed over the
// target at the end, or (without an atomic rename) the destination itself.
struct Plan {
  bool replace = false;
  std::string target;            // what the temporary file replaces
  std::optional<uint32_t> mode;  // the existing target's permission bits
};

Plan plan_upload(Sftp& e, const std::string& remote) {
  Plan p;
  // Without an atomic rename the file is written in place, truncated first:
  // a failure then leaves a partial file (the caller removes it).
  if (!e.has_posix_rename()) return p;
  p.target = remote;
  std::optional<Attrs> a = e.stat_if(remote, false);
  if (a && a->has(Attrs::kPerms) && (a->perms & kTypeMask) == kLink) {
    // A link keeps pointing where it did: the file it leads to is replaced.
    try {
      p.target = e.realpath(remote);
    } catch (const Error&) {
      return p;
    }
    a = e.stat_if(p.target, false);
  }
  if (p.target.empty() || p.target.back() == '/') return p;
  if (a && a->has(Attrs::kPerms)) {
    // A folder or a special file is written (or refused) as before.
    if ((a->perms & kTypeMask) != kRegular) return p;
    p.mode = a->perms & 0777;
  }
  p.replace = true;
  return p;
}

// A further channel of an upload: its handle on the file and its writer.
struct Lane {
  Lane(std::shared_ptr<Sftp> sp, std::string h) : s(std::move(sp)), f(*s, std::move(h)), w(*s, f.handle) {}
  std::shared_ptr<Sftp> s;
  RemoteFile f;
  Writer w;
};

// The further channels of an upload, joining it as they open.
struct Lanes {
  explicit Lanes(std::string p) : path(std::move(p)) {}
  ~Lanes() {
    // A file opened meanwhile is closed, never left open at the server.
    for (auto& [s, t] : opening) {
      if (s->ready(t) && t->failure.empty()) {
        try {
          s->close_nowait(Sftp::handle_of(*t));
        } catch (...) {
        }
      } else {
        s->abandon(t);
      }
    }
  }
  std::string path;
  std::future<std::vector<std::shared_ptr<Sftp>>> coming;
  std::vector<std::pair<std::shared_ptr<Sftp>, Sftp::Ticket>> opening;
  std::vector<std::unique_ptr<Lane>> open;

  // Takes in what has opened since, never waiting.
  void join() {
    if (coming.valid() && coming.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      for (auto& s : coming.get()) opening.emplace_back(s, s->send_open(path, Sftp::kWrite, std::nullopt));
    }
    for (size_t i = 0; i < opening.size();) {
      auto& [s, t] = opening[i];
      if (!s->ready(t)) {
        ++i;
        continue;
      }
      try {
        s->wait(t);
        open.push_back(std::make_unique<Lane>(s, Sftp::handle_of(*t)));
      } catch (const Error&) {
        // The channels that opened will do.
      }
      opening.erase(opening.begin() + long(i));
    }
  }

  // Every write answered, then every handle closed at once.
  void finish() {
    for (auto& l : open) l->w.finish();
    std::vector<std::pair<Sftp*, Sftp::Ticket>> closing;
    for (auto& l : open) {
      closing.emplace_back(l->s.get(), l->s->send_close(l->f.handle));
      l->f.closed = true;
    }
    for (auto& [s, t] : closing) {
      s->wait(t);
      Sftp::check_status(*t);
    }
  }
};

// The temporary file of an attempt: removed unless renamed over the target.
struct TempRemote {
  Sftp& e;
  Stale& stale;
  std::string path;
  bool done = false;
  ~TempRemote() {
    if (done || path.empty()) return;
    try {
      e.try_remove(path);
    } catch (...) {
      // The connection is gone: the next attempt removes it.
      try {
        stale.add(path);
      } catch (...) {
      }
    }
  }
};

void copy_up(const std::shared_ptr<Conn>& conn, const std::string& local, const std::string& remote,
             const Counter& bytes, const Flag& cancel, Stale& stale, bool& in_place, bool fresh) {
  Fd src{::open(local.c_str(), O_RDONLY | O_CLOEXEC)};
  if (src.fd < 0) throw Error(fs::err(errno));
  struct stat st;
  if (::fstat(src.fd, &st) != 0) throw Error(fs::err(errno));
  // A folder opens for reading but never reads: fail before the remote side
  // is touched.
  if (S_ISDIR(st.st_mode)) throw Error(fs::err(EISDIR));
  Sftp& e = conn->sftp();
  remove_stale(e, stale);
  std::string handle;
  // The open's round trip tells a distant server from a near one.
  Clock::duration rtt{};
  auto timed_open = [&](const std::string& path, uint32_t flags) {
    auto asked = Clock::now();
    std::string h = e.open(path, flags, 0666);
    rtt = Clock::now() - asked;
    return h;
  };
  Plan plan;
  if (fresh) {
    // In a folder this transfer has just made nothing can be lost: the file
    // is created in place, and only when no file of that name appeared since.
    try {
      handle = timed_open(remote, Sftp::kWrite | Sftp::kCreat | Sftp::kExcl);
      in_place = true;
    } catch (const StatusError&) {
      fresh = false;
    }
  }
  if (!fresh) plan = plan_upload(e, remote);
  // Declared before the open file: the file is closed before it is removed.
  TempRemote tmp{e, stale, {}};
  if (plan.replace) {
    // CREAT|EXCL: never an existing file, nor a link planted under the name.
    for (int tries = 0; handle.empty(); ++tries) {
      std::string name = temp_beside(plan.target);
      try {
        handle = timed_open(name, Sftp::kWrite | Sftp::kCreat | Sftp::kExcl);
        tmp.path = name;
      } catch (const StatusError& x) {
        // A file we may write in a folder we may not: written in place.
        if (x.code() == Sftp::kPermissionDenied) {
          plan.replace = false;
          break;
        }
        if (x.code() != Sftp::kFailure || tries >= 3) throw;  // kFailure: the name was taken
      } catch (const Error&) {
        // No answer: the server may have made the file before the connection
        // went. Its name is random, so it can only be ours.
        tmp.path = name;
        throw;
      }
    }
  }
  if (!plan.replace && handle.empty()) {
    handle = timed_open(remote, Sftp::kWrite | Sftp::kCreat | Sftp::kTrunc);
    // Only now is there a file in place that a failure leaves partial.
    in_place = true;
  }
  RemoteFile dst{e, handle};
  Writer w(e, dst.handle);
  if (plan.replace && plan.mode) w.track(e.send_fsetstat_perms(dst.handle, *plan.mode));
  // A large file also goes through further channels, opened meanwhile
  // (their round trips would otherwise come before the first byte).
  const std::string& path = plan.replace ? tmp.path : remote;
  Lanes extra(path);
  if (uint64_t(st.st_size) >= kLanesFrom) {
    size_t n = rtt >= kFar ? kFarLanes : 1;
    extra.coming = std::async(std::launch::async, [conn, n] { return conn->lanes(n); });
  }
  // Whole writes from each read of the file.
  std::vector<char> buf(std::max<size_t>(kChunk / e.write_piece(), 1) * e.write_piece());
  uint64_t off = 0;
  for (;;) {
    if (cancel->load(std::memory_order_relaxed)) throw Error(kCancelled);
    ssize_t n = ::read(src.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(fs::err(errno));
    }
    if (n == 0) {
      // The close goes out behind the writes (the server answers in order),
      // and nothing is renamed before every write is answered.
      Sftp::Ticket closing = e.send_close(dst.handle);
      dst.closed = true;
      w.finish();
      extra.finish();
      e.wait(closing);
      Sftp::check_status(*closing);
      if (plan.replace) {
        e.posix_rename(tmp.path, plan.target);
        tmp.done = true;
      }
      return;
    }
    // To the channel with the least in flight: a writer waits only once
    // every channel is full.
    extra.join();
    Writer* to = &w;
    size_t least = w.backlog();
    for (auto& l : extra.open) {
      size_t b = l->w.backlog();
      if (b < least) {
        least = b;
        to = &l->w;
      }
    }
    to->write(off, buf.data(), size_t(n));
    off += uint64_t(n);
    bytes->fetch_add(uint64_t(n));
  }
}

void copy_down(const std::shared_ptr<Conn>& conn, const std::string& remote, const std::string& local,
               const Counter& bytes, const Flag& cancel) {
  Sftp& e = conn->sftp();
  // The open and the size in one round trip.
  Sftp::Ticket o = e.send_open(remote, Sftp::kRead, std::nullopt);
  Sftp::Ticket s = e.send_stat(remote, true);
  e.wait(o);
  e.wait(s);
  std::optional<uint64_t> size;
  if (s->type == 105 /* ATTRS */) {
    Attrs a = Sftp::attrs_of(*s);
    if (a.has(Attrs::kSize)) size = a.size;
  }
  RemoteFile src{e, Sftp::handle_of(*o)};
  fs::TempFile dst(local);
  {
    // Each answer goes to the file from where it landed.
    Reader r(e, src.handle, 0, UINT64_MAX, size);
    for (;;) {
      if (cancel->load(std::memory_order_relaxed)) throw Error(kCancelled);
      auto [p, n] = r.next(true);
      if (n == 0) break;
      dst.write(p, n);
      r.consume(n);
      bytes->fetch_add(n);
    }
  }
  // Every byte is here: a failed close of the remote handle changes nothing.
  src.closed = true;
  e.close_nowait(src.handle);
  dst.commit();
}

// Runs one copy in the wrapper: each attempt takes its own references to the
// counter and the flag and starts the count again from the value it had when
// the copy was asked for.
template <class Copy>
void run_copy(App& app, Sftps& sftps, uint32_t conn, const std::string& from, const std::string& to,
              const transfert::Prog& prog, Copy copy) {
  check_arg(from);
  check_arg(to);
  inflight::Guard busy;
  const uint64_t start = prog.bytes->load();
  run(app, sftps, conn, [&prog, start, from, to, copy](std::shared_ptr<Conn> c) {
    Counter bytes = prog.bytes;
    Flag cancel = prog.cancel;
    bytes->store(start);
    copy(c, from, to, bytes, cancel);
  });
}

}  // namespace

void leave_behind(const Sftps& sftps, uint32_t conn, const std::string& path) { stale_for(sftps, conn)->add(path); }

void clear_left_behind(const Sftps& sftps, uint32_t conn, Sftp& s) { remove_stale(s, *stale_for(sftps, conn)); }

void upload(App& app, Sftps& sftps, uint32_t conn, const std::string& local, const std::string& remote,
            const transfert::Prog& prog, bool* in_place, bool fresh) {
  std::shared_ptr<Stale> stale = stale_for(sftps, conn);
  bool wrote_in_place = false;
  try {
    run_copy(app, sftps, conn, local, remote, prog,
             [stale, &wrote_in_place, fresh](const std::shared_ptr<Conn>& c, const std::string& from,
                                             const std::string& to, const Counter& bytes, const Flag& cancel) {
               copy_up(c, from, to, bytes, cancel, *stale, wrote_in_place, fresh);
             });
  } catch (...) {
    if (in_place) *in_place = wrote_in_place;
    throw;
  }
  if (in_place) *in_place = wrote_in_place;
}

void download(App& app, Sftps& sftps, uint32_t conn, const std::string& remote, const std::string& local,
              const transfert::Prog& prog) {
  run_copy(app, sftps, conn, remote, local, prog, copy_down);
}

bool make_folder(App& app, Sftps& sftps, uint32_t conn, const std::string& path) {
  check_arg(path);
  return run(app, sftps, conn, [path](std::shared_ptr<Conn> c) {
    Sftp& e = c->sftp();
    try {
      e.mkdir(path);
      return true;
    } catch (const StatusError&) {
      // Already there (as anything) is no failure; otherwise the refusal is.
      if (e.stat_if(path, true)) return false;
      throw;
    }
  });
}

void mkdir_if_missing(App& app, Sftps& sftps, uint32_t conn, const std::string& path) {
  check_arg(path);
  run(app, sftps, conn, [path](std::shared_ptr<Conn> c) {
    Sftp& e = c->sftp();
    if (!e.stat_if(path, true)) e.mkdir(path);
  });
}

void remove_quiet(App& app, Sftps& sftps, uint32_t conn, const std::string& path) noexcept {
  try {
    check_arg(path);
    run(app, sftps, conn, [path](std::shared_ptr<Conn> c) { c->sftp().remove(path); });
  } catch (...) {
  }
}

}  // namespace velmor::sftp
