#include "sftp/transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "core/inflight.hpp"
#include "fs/atomic.hpp"
#include "sftp/engine.hpp"
#include "sftp/wrapper.hpp"

namespace velmor::sftp {

namespace {

constexpr size_t kChunk = 262144;
constexpr uint64_t kTwoLanes = 8u << 20;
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
  Engine& e;
  std::string handle;
  bool closed = false;
  ~RemoteFile() {
    if (!closed) e.close_nowait(handle);
  }
};

void copy_up(const std::shared_ptr<Conn>& conn, const std::string& local, const std::string& remote,
             const Counter& bytes, const Flag& cancel) {
  Fd src{::open(local.c_str(), O_RDONLY | O_CLOEXEC)};
  if (src.fd < 0) throw Error(err_io(errno));
  struct stat st;
  if (::fstat(src.fd, &st) != 0) throw Error(err_io(errno));
  // A folder opens for reading but never reads: fail before the remote side
  // is touched.
  if (S_ISDIR(st.st_mode)) throw Error(err_io(EISDIR));
  Conn::PumpPause quiet(*conn);
  EnginePtr e = Engine::take(conn);
  RemoteFile dst{*e, e->open(remote, Engine::kWrite | Engine::kCreat | Engine::kTrunc)};
  // The server's window for one channel caps what is in flight (about 2 MiB
  // per round trip): a large file also goes through a second channel.
  EnginePtr e2;
  std::optional<RemoteFile> dst2;
  if (uint64_t(st.st_size) >= kTwoLanes) {
    try {
      e2 = Engine::take(conn);
      dst2.emplace(*e2, e2->open(remote, Engine::kWrite));
      e->pair(e2.get());
      e2->pair(e.get());
    } catch (const Error&) {
      // One channel will do.
    }
  }
  std::vector<char> buf(kChunk);
  uint64_t off = 0;
  for (uint64_t i = 0;; ++i) {
    if (cancel->load(std::memory_order_relaxed)) throw Error(kCancelled);
    ssize_t n = ::read(src.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(err_io(errno));
    }
    if (n == 0) {
      // The writes in flight complete, then the handles are closed.
      e->finish_writes();
      if (dst2) {
        e2->finish_writes();
        dst2->closed = true;
        e2->close(dst2->handle);
      }
      dst.closed = true;
      e->close(dst.handle);
      return;
    }
    if (dst2 && i % 2) e2->write(dst2->handle, off, buf.data(), size_t(n));
    else e->write(dst.handle, off, buf.data(), size_t(n));
    off += uint64_t(n);
    bytes->fetch_add(uint64_t(n));
  }
}

void copy_down(const std::shared_ptr<Conn>& conn, const std::string& remote, const std::string& local,
               const Counter& bytes, const Flag& cancel) {
  Conn::PumpPause quiet(*conn);
  EnginePtr e = Engine::take(conn);
  std::optional<uint64_t> size;
  RemoteFile src{*e, e->open_read(remote, size)};
  fs::TempFile dst(local);
  std::vector<char> buf(kChunk);
  e->start_reads(src.handle, size);
  for (;;) {
    if (cancel->load(std::memory_order_relaxed)) throw Error(kCancelled);
    size_t n = e->read(buf.data(), buf.size());
    if (n == 0) break;
    dst.write(buf.data(), n);
    bytes->fetch_add(n);
  }
  // Every byte is here: a failed close of the remote handle changes nothing.
  src.closed = true;
  try {
    e->close(src.handle);
  } catch (const Error&) {
  }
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

void upload(App& app, Sftps& sftps, uint32_t conn, const std::string& local, const std::string& remote,
            const transfert::Prog& prog) {
  run_copy(app, sftps, conn, local, remote, prog, copy_up);
}

void download(App& app, Sftps& sftps, uint32_t conn, const std::string& remote, const std::string& local,
              const transfert::Prog& prog) {
  run_copy(app, sftps, conn, remote, local, prog, copy_down);
}

void mkdir_if_missing(App& app, Sftps& sftps, uint32_t conn, const std::string& path) {
  check_arg(path);
  run(app, sftps, conn, [path](std::shared_ptr<Conn> c) {
    EnginePtr e = Engine::take(c);
    if (!e->exists(path)) e->mkdir(path);
  });
}

void remove_quiet(App& app, Sftps& sftps, uint32_t conn, const std::string& path) noexcept {
  try {
    check_arg(path);
    run(app, sftps, conn, [path](std::shared_ptr<Conn> c) { Engine::take(c)->remove(path); });
  } catch (...) {
  }
}

}  // namespace velmor::sftp
