#pragma once
// The connection's SFTP client: SFTP version 3 spoken by ourselves on one
// session channel with the "sftp" subsystem, with any number of requests in
// flight from any number of threads.
//
// Callers build their requests and queue them; the connection's thread sends
// them as the channel's window allows, reads the replies and hands each one to
// the request with its id (READ data straight into the reader's buffer). A
// caller waits only for its own replies. Readers and writers keep a bounded
// number of requests in flight, so memory stays bounded and other requests on
// the connection are answered in between.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "sftp/conn.hpp"

namespace velmor::sftp {

// A failing status reply of the server: the code and the display text.
class StatusError : public Error {
 public:
  StatusError(uint32_t code, std::string text) : Error(std::move(text)), code_(code) {}
  uint32_t code() const { return code_; }

 private:
  uint32_t code_;
};

// File attributes as the server sends them; fields are valid per `flags`.
struct Attrs {
  static constexpr uint32_t kSize = 0x1, kUidGid = 0x2, kPerms = 0x4, kTimes = 0x8;
  uint32_t flags = 0;
  uint64_t size = 0;
  uint32_t uid = 0, gid = 0;
  uint32_t perms = 0;
  uint32_t atime = 0, mtime = 0;
  bool has(uint32_t f) const { return (flags & f) != 0; }
};

// One entry of a folder listing.
struct Name {
  std::string name;
  std::string longname;  // "ls -l"-style line (link count, owner, group)
  Attrs attrs;
};

// A listing held in memory stops here: a server that lists without end
// cannot take the program's memory.
inline constexpr size_t kListEntries = 1000000;
inline constexpr uint64_t kListBytes = 64u << 20;
// Throws once a listing holds more than those (`bytes`: its answers' sizes).
void check_listing(size_t entries, uint64_t bytes);
// However steadily a server sends a listing, it must end within this time
// (tests shorten it).
std::chrono::milliseconds& list_time_limit();

class Sftp : public Conn::Service {
 public:
  // Bytes of one READ or WRITE unless the server tells its limits (OpenSSH's
  // server drops the channel on a message over 256 KiB).
  static constexpr uint32_t kPiece = 65536;
  // The largest READ or WRITE we make: its message stays within those 256 KiB.
  // Each costs the server a request's work, so at loopback speed fewer,
  // larger ones are quicker.
  static constexpr uint32_t kBigRead = 255 * 1024;
  // Bytes of writes in flight per writer: sshd's 2 MiB window for what we send.
  static constexpr size_t kWriteAhead = 2u << 20;
  // Bytes of reads in flight per reader; our receive window stays above that.
  static constexpr size_t kReadAhead = 8u << 20;
  static constexpr uint32_t kReadWindow = 16u << 20;

  // OPEN flags.
  static constexpr uint32_t kRead = 0x01, kWrite = 0x02, kCreat = 0x08, kTrunc = 0x10, kExcl = 0x20;
  // Status codes.
  static constexpr uint32_t kOk = 0, kEof = 1, kNoSuchFile = 2, kPermissionDenied = 3, kFailure = 4;

  Sftp(Conn& conn, ssh_channel ch);
  ~Sftp() override;

  // A request in flight and its reply.
  struct Pending {
    uint32_t id = 0;
    bool done = false;
    bool dropped = false;  // nobody waits: the reply is thrown away
    std::string failure;   // the channel or connection failed
    uint8_t type = 0;
    std::vector<uint8_t> body;  // after the id
    // READ into the caller's memory: up to `cap` bytes at `dest`.
    uint8_t* dest = nullptr;
    // Or into an open file at `file_at` (written by the connection's thread).
    int file = -1;
    uint64_t file_at = 0;
    uint32_t cap = 0;
    uint32_t got = 0;
    Clock::time_point sent = Clock::now();
    Clock::time_point answered;
    // The thread waiting for this reply with a time limit (wait_for): woken
    // alone, not every waiter of the connection with it.
    std::condition_variable* waiter = nullptr;
    // 1 once answered: wait() sleeps on it without holding the lock, woken
    // after the loop lets go of it, so it never wakes only to wait for it.
    std::atomic<uint32_t> ready{0};
  };
  using Ticket = std::shared_ptr<Pending>;

  // ---- start
  // INIT and VERSION; the extensions the server offers.
  void init();
  // Sends the INIT alone (init() then only waits for the VERSION).
  void send_init();
  bool has_posix_rename() const { return posix_rename_; }
  // "copy-data": the server copies between two open files itself.
  bool has_copy_data() const { return copy_data_; }
  // Bytes a reader asks for per READ: kBigRead once the server's
  // "limits@openssh.com" answer allows it, kPiece before or without it.
  uint32_t read_piece() const { return read_piece_.load(std::memory_order_relaxed); }
  // The same for WRITEs.
  uint32_t write_piece() const { return write_piece_.load(std::memory_order_relaxed); }

  // ---- requests answered before returning (throw StatusError or Error)
  std::string open(const std::string& path, uint32_t pflags, std::optional<uint32_t> perms = std::nullopt);
  void close(const std::string& handle);
  // Sends a CLOSE nobody waits for (a file left behind by a failure).
  void close_nowait(const std::string& handle) noexcept;
  Attrs stat(const std::string& path);
  Attrs lstat(const std::string& path);
  Attrs fstat(const std::string& handle);
  // LSTAT (or STAT with `follow`): nothing on "no such file".
  std::optional<Attrs> stat_if(const std::string& path, bool follow);
  std::string realpath(const std::string& path);
  void mkdir(const std::string& path);
  void rmdir(const std::string& path);
  void remove(const std::string& path);
  // REMOVE whose refusal is no failure: false when the server refused it.
  bool try_remove(const std::string& path);
  void rename(const std::string& from, const std::string& to);
  // "posix-rename@openssh.com": replaces an existing target atomically.
  void posix_rename(const std::string& from, const std::string& to);
  // A folder's entries, several READDIR requests in flight.
  std::vector<Name> list(const std::string& path);

  // ---- building blocks: send now, wait later
  Ticket send_path(uint8_t type, std::string_view path);
  Ticket send_stat(std::string_view path, bool follow);
  Ticket send_realpath(std::string_view path);
  Ticket send_opendir(std::string_view path);
  Ticket send_readdir(std::string_view handle);
  Ticket send_remove(std::string_view path);
  Ticket send_rmdir(std::string_view path);
  Ticket send_open(std::string_view path, uint32_t pflags, std::optional<uint32_t> perms);
  Ticket send_close(std::string_view handle);
  Ticket send_fsetstat_perms(std::string_view handle, uint32_t perms);
  Ticket send_fstat(std::string_view handle);
  // FSETSTAT of the fields `a.flags` names (size, owner and group, permissions).
  Ticket send_fsetstat(std::string_view handle, const Attrs& a);
  // "copy-data": `len` bytes (0: to the end) of `from` at `from_at` written
  // into `to` at `to_at`, by the server.
  Ticket send_copy_data(std::string_view from, uint64_t from_at, uint64_t len, std::string_view to, uint64_t to_at);
  Ticket send_read(std::string_view handle, uint64_t offset, uint32_t len, uint8_t* dest);
  // A READ whose bytes the connection's thread writes into `file` at `at`.
  Ticket send_read_to(std::string_view handle, uint64_t offset, uint32_t len, int file, uint64_t at);
  Ticket send_write(std::string_view handle, uint64_t offset, const void* data, uint32_t len);
  // Waits for the reply; throws Error when the channel failed.
  void wait(const Ticket& t);
  // Whether the reply is here (never waits).
  bool ready(const Ticket& t);
  // Waits at most `ms`; whether the reply came.
  bool wait_for(const Ticket& t, milliseconds ms);
  // The reply will never be read: it is thrown away when it comes.
  void abandon(const Ticket& t) noexcept;
  // Sends what was queued without waking the loop for every request.
  void push();

  // Reply readers (throw StatusError on a failing status).
  static void check_status(const Pending& p);
  static std::string handle_of(const Pending& p);
  static Attrs attrs_of(const Pending& p);
  static bool is_status(const Pending& p, uint32_t code);
  // The entries of a NAME reply to READDIR; false at the end of the folder.
  static bool names_of(const Pending& p, std::vector<Name>& out);

  // Who else waits on the connection: bulk readers keep less in flight while
  // requests other than file bytes were sent lately (after `from`: a reader's
  // own open is not one), so that those are answered quickly, and least while
  // a terminal is open on it, whose echo comes behind every byte the server
  // has queued for us.
  struct Sharing {
    bool others = false;    // requests other than file bytes sent lately
    bool terminal = false;  // a terminal open on the connection
  };
  Sharing sharing(Clock::time_point from = {}) const;

  // Bytes received on the channel so far (the probe: busy but answering).
  uint64_t received() const { return received_.load(); }

  // Ends the channel (disconnection): later requests fail.
  void shut();
  // Whether the channel failed or was shut.
  bool broken();

  // ---- Conn::Service (the connection's thread)
  bool service(ssh_session s) override;
  void ended(const std::string& why) override;
  void release() override;

 private:
  Ticket submit(std::vector<uint8_t>& packet, uint32_t id, bool track = true);
  Ticket queue_read(std::string_view handle, uint64_t offset, uint32_t len, Ticket t);
  void queue_locked(std::vector<uint8_t>& packet);
  std::vector<uint8_t> begin(uint8_t type, uint32_t& id);
  void fail_all(const std::string& why);
  bool flush(ssh_session s);
  bool pull(ssh_session s);
  void parse();
  void dispatch(uint8_t type, const uint8_t* p, size_t n);

  Conn& conn_;
  ssh_channel ch_;

  std::mutex m_;                           // everything below shared with callers
  std::condition_variable cv_;             // the VERSION reply and failures
  std::deque<std::vector<uint8_t>> outq_;  // large requests whole, small ones gathered
  std::unordered_map<uint32_t, Ticket> pending_;
  std::vector<Ticket> woken_;  // loop thread: answered in this parse(), woken at its end
  std::string broken_;         // set once the channel failed
  bool version_ = false;
  bool init_sent_ = false;
  uint32_t next_id_ = 1;
  std::atomic<bool> wake_armed_{false};
  std::atomic<bool> shut_{false};
  bool posix_rename_ = false;
  bool copy_data_ = false;
  bool limits_ = false;     // the server offers "limits@openssh.com"
  uint32_t limits_id_ = 0;  // its request, sent with the VERSION's arrival
  std::atomic<uint32_t> read_piece_{kPiece};
  std::atomic<uint32_t> write_piece_{kPiece};
  std::atomic<uint64_t> received_{0};
  std::atomic<Clock::rep> other_at_{0};

  // The connection's thread only.
  std::deque<std::vector<uint8_t>> sending_;
  size_t send_off_ = 0;
  std::unique_ptr<uint8_t[]> in_;
  size_t in_cap_ = 0, in_len_ = 0, in_pos_ = 0;
  uint64_t since_grow_ = kReadWindow / 2;  // grown on the first turn: no slow start
  std::unique_ptr<char[]> sink_;
  bool stopped_ = false;
};

}  // namespace velmor::sftp
