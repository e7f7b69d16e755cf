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
#include "core/fd.hpp"
#include "core/inflight.hpp"
#include "fs/atomic.hpp"
#include "fs/codec.hpp"
#include "sftp/engine.hpp"
#include "sftp/files.hpp"
#include "sftp/reader.hpp"
#include "sftp/replace.hpp"
#include "sftp/wrapper.hpp"
#include "sftp/writer.hpp"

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
  struct Name {
    std::string path;
    int misses = 0;  // removals that found nothing
  };
  std::mutex m;
  std::vector<Name> names;
  void add(const std::string& p) { add(Name{p}); }
  void add(Name n) {
    std::lock_guard<std::mutex> l(m);
    names.push_back(std::move(n));
  }
  std::vector<Name> take() {
    std::lock_guard<std::mutex> l(m);
    return std::exchange(names, {});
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
  std::vector<Stale::Name> names = stale.take();
  for (size_t i = 0; i < names.size(); ++i) {
    try {
      // A name found missing is tried again a few times: the server of the
      // session that was cut may still be working through a request that
      // makes it, after this connection has come.
      if (!e.try_remove(names[i].path) && ++names[i].misses < 4) stale.add(names[i]);
    } catch (const Error&) {
      // The channel failed: the rest waits for a later attempt.
      for (; i < names.size(); ++i) stale.add(names[i]);
      throw;
    }
  }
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

void copy_up(const std::shared_ptr<Conn>& conn, const std::string& local, const std::string& remote,
             const Counter& bytes, const Flag& cancel, Stale& stale, bool& in_place, bool fresh, std::string& kept) {
  Fd src(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
  if (!src.valid()) throw Error(fs::err(errno));
  struct stat st;
  if (::fstat(src.get(), &st) != 0) throw Error(fs::err(errno));
  // A folder opens for reading but never reads: fail before the remote side
  // is touched.
  if (S_ISDIR(st.st_mode)) throw Error(fs::err(EISDIR));
  // A new file gets the local file's permission bits.
  const uint32_t mode = st.st_mode & 0777;
  Sftp& e = conn->sftp();
  remove_stale(e, stale);
  std::string handle;
  // The open's round trip tells a distant server from a near one.
  Clock::duration rtt{};
  auto timed = [&](auto open) {
    auto asked = Clock::now();
    auto r = open();
    rtt = Clock::now() - asked;
    return r;
  };
  if (fresh) {
    // In a folder this transfer has just made nothing can be lost: the file
    // is created in place, and only when no file of that name appeared since.
    try {
      handle = timed([&] { return e.open(remote, Sftp::kWrite | Sftp::kCreat | Sftp::kExcl, mode); });
      in_place = true;
    } catch (const StatusError&) {
      fresh = false;
    }
  }
  std::optional<Replace> r;
  if (!fresh) {
    r.emplace(e, remote, mode, [&stale](const std::string& p) { stale.add(p); });
    if (timed([&] { return r->begin(); })) {
      handle = r->handle();
    } else {
      r.reset();
      handle = timed([&] { return e.open(remote, Sftp::kWrite | Sftp::kCreat | Sftp::kTrunc, mode); });
      // Only now is there a file in place that a failure leaves partial.
      in_place = true;
    }
  }
  // The temporary file's handle belongs to the replacement, which closes it.
  std::optional<RemoteFile> dst;
  if (!r) dst.emplace(e, handle);
  Writer w(e, handle);
  // A large file also goes through further channels, opened meanwhile
  // (their round trips would otherwise come before the first byte).
  const std::string& path = r ? r->temp() : remote;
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
    ssize_t n = ::read(src.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(fs::err(errno));
    }
    if (n == 0) break;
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
  if (!r) {
    // The close goes out behind the writes (the server answers in order).
    Sftp::Ticket closing = e.send_close(dst->handle);
    dst->closed = true;
    w.finish();
    extra.finish();
    e.wait(closing);
    Sftp::check_status(*closing);
    return;
  }
  // Nothing is renamed or copied before every write is answered.
  w.finish();
  extra.finish();
  r->commit(
      off,
      [&](Writer& again) {
        // No server-side copy: the local file is sent once more.
        if (::lseek(src.get(), 0, SEEK_SET) != 0) throw Error(fs::err(errno));
        for (uint64_t at = 0;;) {
          ssize_t n = ::read(src.get(), buf.data(), buf.size());
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) throw Error(fs::err(errno));
          if (n == 0) break;
          again.write(at, buf.data(), size_t(n));
          at += uint64_t(n);
        }
      },
      kept);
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
  fs::TempFile dst(local, 0666, true);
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
              const copie::Prog& prog, Copy copy) {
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
            const copie::Prog& prog, bool* in_place, bool fresh) {
  std::shared_ptr<Stale> stale = stale_for(sftps, conn);
  bool wrote_in_place = false;
  std::string kept;  // the complete new version, where a cut in-place copy left it
  try {
    run_copy(app, sftps, conn, local, remote, prog,
             [stale, &wrote_in_place, fresh, &kept](const std::shared_ptr<Conn>& c, const std::string& from,
                                                    const std::string& to, const Counter& bytes, const Flag& cancel) {
               copy_up(c, from, to, bytes, cancel, *stale, wrote_in_place, fresh, kept);
             });
  } catch (const Error& e) {
    if (in_place) *in_place = wrote_in_place;
    if (!kept.empty()) throw Error(kept_text(kept, e.text()));
    throw;
  } catch (...) {
    if (in_place) *in_place = wrote_in_place;
    throw;
  }
  if (in_place) *in_place = wrote_in_place;
}

void download(App& app, Sftps& sftps, uint32_t conn, const std::string& remote, const std::string& local,
              const copie::Prog& prog) {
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
