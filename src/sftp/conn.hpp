#pragma once
// One live SSH connection and the thread that drives it.
//
// libssh does nothing in the background and a session may be used by one
// thread at a time. While the connection opens, the opening thread makes
// blocking libssh calls and the connection's thread only watches deadlines.
// From start() on, the connection's thread alone touches libssh: one poll loop
// that sends what callers queued, reads the socket, hands SFTP replies to
// whoever waits for them by request id, moves channel data, grows receive
// windows, sends keepalives and applies deadlines. Callers post requests and
// wait for their own answer; nobody holds a lock across a round trip.
#include <libssh/libssh.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/fd.hpp"

namespace velmor::sftp {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Limits of the connection phases and of the liveness machinery. Tests shorten
// them; nothing else changes them.
struct Timing {
  milliseconds connect{15000};  // TCP connection and SSH handshake
  milliseconds step{20000};     // each authentication step, and the SFTP start
  milliseconds probe{5000};     // "." resolved by the liveness probe
  milliseconds keepalive{30000};
  int max_unanswered = 3;
};
Timing& timing();

class Sftp;

class Conn {
 public:
  // Takes over a connected TCP socket; deadlines are watched from here on.
  explicit Conn(int fd);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // ---- while opening (before start(), by the opening thread only)
  ssh_session ssh() const { return ssh_; }
  // The socket (for tests that find the server's side of it).
  int fd() const { return fd_.get(); }
  // Bytes libssh has read from the socket so far (its own count: no system
  // call; the connection's thread asks on every turn).
  uint64_t taken() const { return counter_.in_bytes; }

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

  // Hands the session to the connection's thread, with an open channel
  // carrying the "sftp" subsystem for the connection's SFTP client.
  void start(ssh_channel sftp_channel);

  // ---- liveness
  // Whether the SSH session has ended, at once and without any exchange.
  bool closed() const { return dead_; }
  // Ends the TCP connection now (any thread): every request fails.
  void kill();

  // ---- the connection's services (after start())
  Sftp& sftp() { return *sftp_; }
  // Further SFTP clients on channels of their own, for bulk transfers: each
  // channel has its own window at the server. Up to `count` of them, opened
  // once and shared; fewer (none) where the server refuses more sessions.
  std::vector<std::shared_ptr<Sftp>> lanes(size_t count);
  // The server's canonical form of a path (SFTP realpath); throws Error.
  std::string realpath(const std::string& path);
  // Closes the SFTP channel (disconnection); later SFTP requests fail.
  void close_sftp();

  // Something the loop serves on every turn (an SFTP client, a channel).
  // Runs on the connection's thread only.
  struct Service {
    virtual ~Service() = default;
    // Moves what it can without blocking; whether anything moved. An Error
    // thrown ends this service alone (ended() is called with its text).
    virtual bool service(ssh_session s) = 0;
    // The service is over (its channel failed or the connection ended).
    virtual void ended(const std::string& why) = 0;
    // Frees its libssh objects; called once, on the loop or at teardown.
    virtual void release() = 0;
    // Whether the loop may drop it (release() is called first).
    std::atomic<bool> finished{false};
    // A terminal: served before the SFTP clients on every turn, so that a
    // keystroke or its echo never waits behind a turn's worth of file bytes.
    std::atomic<bool> interactive{false};
  };
  void add_service(std::shared_ptr<Service> s);

  // Session channels of open_channel not yet freed, and a count of those
  // freed: a command the server refuses a channel (its per-connection limit)
  // waits for one of ours to go.
  struct Sessions {
    std::mutex m;
    std::condition_variable cv;
    int open = 0;
    int opening = 0;  // asked of the server, answer not yet taken
    uint64_t freed = 0;
    std::chrono::steady_clock::time_point last_freed{};  // the server may not have seen it go yet
    // Channels with a terminal: bulk reads then keep little in flight, so
    // that an echo never waits behind megabytes of file.
    std::atomic<int> terminals{0};
  };
  const std::shared_ptr<Sessions> sessions = std::make_shared<Sessions>();

  // Runs `step` on the connection's thread after each turn of the loop until
  // it answers true, and waits for that. `step` never blocks; an Error it
  // throws is thrown here. Throws Error when the connection ends first.
  void run_on_loop(std::function<bool(ssh_session)> step);

  // Makes the loop take a turn now (new work queued).
  void wake();
  // How many times the loop's sleep ended by its own timer, not by the socket
  // or a wake() (for tests: nothing delivered should have waited for one).
  uint64_t timer_wakes() const { return timer_wakes_.load(std::memory_order_relaxed); }

 private:
  struct Job;
  void loop();
  bool turn();
  void end_all(const std::string& why);
  bool check_ended();
  uint64_t rx_bytes() const;

  Fd fd_;            // our own descriptor of the socket (libssh has a duplicate)
  int lib_fd_ = -1;  // the duplicate handed to libssh, which may close it itself
  Fd wake_fd_;
  ssh_session ssh_ = nullptr;
  ssh_counter_struct counter_{};  // libssh counts what it reads and writes here
  ssh_event ev_ = nullptr;
  std::shared_ptr<Sftp> sftp_;
  std::mutex lanes_m_;
  std::vector<std::shared_ptr<Sftp>> lanes_;
  bool lanes_refused_ = false;

  std::atomic<bool> dead_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> timer_wakes_{0};
  std::string end_text_;  // why it ended (loop thread)

  std::mutex dl_m_;
  std::list<std::shared_ptr<Deadline::Entry>> deadlines_;

  std::mutex jobs_m_;  // jobs_, services_in_ and, after the end, their refusal
  std::vector<std::shared_ptr<Job>> jobs_in_;
  std::vector<std::shared_ptr<Service>> services_in_;
  bool ended_ = false;
  std::vector<std::shared_ptr<Job>> jobs_;          // loop thread
  std::vector<std::shared_ptr<Service>> services_;  // loop thread

  std::thread thread_;
};

// A session channel of a connection (a remote command, a terminal), owned by
// its user; it keeps the connection alive, and is closed when it goes.
class Channel {
 public:
  struct State;
  Channel(std::shared_ptr<Conn> conn, std::shared_ptr<State> st);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  Conn& conn() { return *conn_; }

  // Sends an "exec" request with the command; throws Error.
  void exec(const std::string& command);
  // Terminal requests (pseudo-terminal of a size, shell, window change);
  // each throws Error.
  void request_pty(int cols, int rows);
  void shell();
  void window_change(int cols, int rows);
  // Queues bytes for the channel's input; throws Error once it has ended.
  void write(std::string_view bytes);
  // Waits up to `most` until at most `below` queued input bytes are left
  // unsent; answers how many are; throws Error once the channel has ended.
  size_t wait_input(size_t below, milliseconds most);
  // Sends end of file and close, and frees the channel: readers see the end.
  void close();
  // Waits up to `ms` for output and appends it, at most `most` bytes of each
  // stream (standard error to `err`, dropped when null). False once the
  // channel has ended and all is read.
  bool read(std::string& out, std::string* err, int ms, size_t most = SIZE_MAX);

 private:
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<State> st_;
};

// Opens a new session channel on the connection; throws Error(err).
std::unique_ptr<Channel> open_channel(const std::shared_ptr<Conn>& conn);
// The same, but an open the server refuses while other channels of ours are
// open is tried again each time one goes (or every 100 ms), for up to `wait`.
std::unique_ptr<Channel> open_channel_when_free(const std::shared_ptr<Conn>& conn, std::chrono::milliseconds wait);

// Display texts of errors, with nothing added.
std::string err(ssh_session s);
// The same for a channel request (exec, shell, pseudo-terminal) that failed:
// a refusal by the server says that it takes no commands.
std::string request_err(ssh_session s);

// Refuses a path or command argument holding NUL.
void check_arg(const std::string& text);

}  // namespace velmor::sftp
