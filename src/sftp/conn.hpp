#pragma once
// One live SSH connection: the libssh session, its SFTP session, and the
// thread that keeps it serviced.
//
// libssh does nothing in the background and a session may be used by one
// thread at a time, so:
//  - every libssh call on the session, its channels or its SFTP session is made
//    under io() (one call, not one whole operation: operations of several
//    threads interleave request by request);
//  - a pump thread polls the socket outside the lock and lets libssh process
//    what arrived (keepalive replies, channel data, the end of the session),
//    and sends a keepalive every 30 s; three unanswered end the connection;
//  - libssh ignores its own timeout in SFTP calls, so a Deadline arms a
//    watchdog (the same thread) that shuts the socket down when it passes:
//    the blocked call then fails at once.
// Code that waits for data (a pipelined transfer, a terminal) reads channels
// without blocking under io() and sleeps in wait_io() outside it.
#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace velmor::sftp {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Limits of the connection phases and of the liveness machinery. Tests shorten
// the keepalive; nothing else changes them.
struct Timing {
  milliseconds connect{15000};  // TCP connection and SSH handshake
  milliseconds step{20000};     // each authentication step, and the SFTP start
  milliseconds probe{5000};     // "." resolved by the liveness probe
  milliseconds keepalive{30000};
  int max_unanswered = 3;
};
Timing& timing();

class Conn {
 public:
  // Takes over a connected TCP socket. The watchdog runs from here on;
  // packets are pumped once start_pump() is called (after the opening).
  explicit Conn(int fd);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // ---- I/O
  using IoLock = std::unique_lock<std::timed_mutex>;
  IoLock io() { return IoLock(io_); }
  // Under io() only. sftp() stays valid (never null once opened) for the
  // life of the Conn, even after close_sftp().
  ssh_session ssh() const { return ssh_; }
  sftp_session sftp() const { return sftp_; }
  // The socket (for polling; never read or written directly).
  int fd() const { return fd_; }
  // Sleeps outside io() until the socket has something, the connection ends,
  // or `ms` pass.
  void wait_io(int ms);

  // While a PumpPause lives the pump leaves the socket alone: a bulk transfer
  // that reads it itself all the time does the pump's work, and two threads
  // taking turns at one socket cost more than they move. Keepalives and
  // deadlines go on.
  class PumpPause {
   public:
    explicit PumpPause(Conn& c) : c_(c) { ++c_.paused_; }
    ~PumpPause() {
      --c_.paused_;
      c_.wake();
    }
    PumpPause(const PumpPause&) = delete;
    PumpPause& operator=(const PumpPause&) = delete;

   private:
    Conn& c_;
  };

  // ---- liveness
  // Whether the SSH session has ended, at once and without any exchange.
  bool closed();
  // Ends the TCP connection now (any thread, no lock): blocked calls fail.
  void kill();

  // While a Deadline lives, the connection is killed when it passes.
  class Deadline {
   public:
    Deadline(Deadline&&) = default;
    ~Deadline();
    bool expired() const { return e_->fired.load(); }

   private:
    friend class Conn;
    struct Entry {
      Clock::time_point at;
      std::atomic<bool> fired{false};
    };
    Deadline(Conn* c, std::shared_ptr<Entry> e) : c_(c), e_(std::move(e)) {}
    Conn* c_;
    std::shared_ptr<Entry> e_;
  };
  Deadline deadline(milliseconds after);

  // ---- operations
  // The server's canonical form of a path (SFTP realpath); throws Error(err).
  std::string realpath(const std::string& path);
  // Closes the SFTP channel (disconnection); later SFTP calls fail.
  void close_sftp();

  // ---- used while opening
  void set_sftp(sftp_session s) { sftp_ = s; }
  void start_pump();

 private:
  friend class Channel;
  void pump();
  void wake();
  bool check_ended_locked();
  uint64_t rx_bytes() const;

  int fd_;  // our own descriptor of the socket (libssh has a duplicate)
  int wake_fd_ = -1;
  ssh_session ssh_ = nullptr;
  sftp_session sftp_ = nullptr;
  ssh_event ev_ = nullptr;
  std::timed_mutex io_;

  std::atomic<bool> dead_{false};
  std::atomic<bool> pumping_{false};
  std::atomic<int> paused_{0};
  std::atomic<bool> stop_{false};
  std::mutex dl_m_;
  std::list<std::shared_ptr<Deadline::Entry>> deadlines_;
  std::thread thread_;
};

// A session channel of a connection, owned by its user; it keeps the
// connection alive and is freed (under the connection's I/O lock) with it.
class Channel {
 public:
  Channel(std::shared_ptr<Conn> conn, ssh_channel ch) : conn_(std::move(conn)), ch_(ch) {}
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  Conn& conn() { return *conn_; }
  ssh_channel get() const { return ch_; }  // under conn().io() only

 private:
  std::shared_ptr<Conn> conn_;
  ssh_channel ch_;
};

// Opens a new session channel on the connection; throws Error(err).
std::unique_ptr<Channel> open_channel(const std::shared_ptr<Conn>& conn);

// Display texts of errors, with nothing added.
std::string err(ssh_session s);
std::string err(sftp_session s);

// Refuses a path or command argument holding NUL.
void check_arg(const std::string& text);

}  // namespace velmor::sftp
