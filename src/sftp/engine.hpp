#pragma once
// SFTP version 3 spoken by ourselves on a session channel of a connection,
// with many requests in flight. libssh 0.10 waits one round trip per write,
// and holds its receive window near 1 MB, which makes transfers crawl on a
// distant server; this engine keeps the link full in both directions, like
// OpenSSH's client.
//
// Never blocks inside libssh with the connection's I/O lock held: channel
// reads poll (timeout 0), writes go no further than the peer's window, and
// waiting happens in Conn::wait_io() outside the lock. Memory stays bounded by
// the requests in flight times the piece size.
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sftp/conn.hpp"

namespace velmor::sftp {

class Engine;

// Gives an engine back to its connection's idle list when it is clean, and
// closes its channel otherwise.
struct EngineRelease {
  void operator()(Engine* e) const;
};
using EnginePtr = std::unique_ptr<Engine, EngineRelease>;

class Engine {
 public:
  // Bytes of one READ or WRITE: OpenSSH's server drops the channel on a
  // message over 256 KiB; 64 KiB halves the requests of 32 KiB pieces.
  static constexpr uint32_t kPiece = 65536;
  // sshd grants a 2 MiB window for what we send: 32 writes fill it.
  static constexpr size_t kWriteDepth = 32;
  static constexpr size_t kReadDepth = 64;
  // Our receive window while reading: above what the reads in flight bring.
  static constexpr uint32_t kReadWindow = 8u << 20;

  // SFTP open flags.
  static constexpr uint32_t kRead = 0x01, kWrite = 0x02, kCreat = 0x08, kTrunc = 0x10, kExcl = 0x20;
  // Status codes.
  static constexpr uint32_t kNoSuchFile = 2, kPermissionDenied = 3, kFailure = 4;

  // What LSTAT tells of a path: the permissions (with the file type bits)
  // when the server sends them.
  struct Attrs {
    std::optional<uint32_t> perms;
  };

  // An idle engine of this connection, or a new channel with the "sftp"
  // subsystem, initialised. Throws Error.
  static EnginePtr take(const std::shared_ptr<Conn>& conn);

  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- requests answered before returning (throw Error with the text)
  // OPEN with an empty attribute set; the handle.
  std::string open(const std::string& path, uint32_t pflags);
  // OPEN for reading with a STAT of the path in the same round trip; the
  // size when the server tells it.
  std::string open_read(const std::string& path, std::optional<uint64_t>& size);
  void close(const std::string& handle);
  // STAT (follows links): true when the path exists, false on "no such file".
  bool exists(const std::string& path);
  void mkdir(const std::string& path);
  void remove(const std::string& path);
  // REMOVE whose refusal is no failure: false when the server refused it.
  // Throws only when the channel fails.
  bool try_remove(const std::string& path);
  // LSTAT (does not follow links): nothing on "no such file".
  std::optional<Attrs> lstat(const std::string& path);
  // The server's canonical form of the path, links resolved.
  std::string realpath(const std::string& path);
  // Whether the server offers "posix-rename@openssh.com": a rename that
  // replaces an existing target atomically.
  bool has_posix_rename() const { return posix_rename_; }
  void posix_rename(const std::string& from, const std::string& to);
  // The code of the last failing status reply answered to a request.
  uint32_t last_status() const { return last_status_; }

  // ---- pipelined writing
  // Queues WRITEs for the bytes (copied); waits only while the pipeline is
  // full. The failure of an earlier write surfaces here or in finish_writes().
  void write(const std::string& handle, uint64_t offset, const void* data, size_t n);
  // Waits for every write in flight; throws the first failure.
  void finish_writes();
  // FSETSTAT of the permission bits, answered along with the writes: a
  // refusal surfaces as a write failure.
  void set_mode_queued(const std::string& handle, uint32_t mode);
  // Another engine of the same connection whose pipeline keeps moving while
  // this one waits (two channels writing one file: each has its own window).
  void pair(Engine* other) { peer_ = other; }

  // ---- pipelined reading, from offset 0 to the end of the file
  void start_reads(const std::string& handle, std::optional<uint64_t> size_hint);
  // The next bytes in order (at most `cap`, waiting for at least one); 0 at
  // the end of the file.
  size_t read(void* buf, size_t cap);

  // Sends a CLOSE without waiting for it (and marks the engine as not
  // reusable): for a file left behind by a failure.
  void close_nowait(const std::string& handle) noexcept;

 private:
  friend struct EngineRelease;
  struct Reply {
    uint8_t type;
    std::vector<uint8_t> body;  // after the request id
  };
  struct ReadReq {
    ReadReq(uint32_t i, uint64_t o, uint32_t l) : id(i), off(o), len(l) {}
    uint32_t id;
    uint64_t off;
    uint32_t len;
    bool done = false;
    bool eof = false;
    std::vector<uint8_t> data;
    size_t used = 0;
  };

  Engine(const std::shared_ptr<Conn>& conn, ssh_channel ch);
  void init();
  bool idle() const;

  std::vector<uint8_t>& obuf();
  uint32_t send_path_request(uint8_t type, std::string_view path, const std::vector<uint32_t>& extra = {});
  Reply await(uint32_t id);
  void check_status(const Reply& r);
  std::string handle_of(const Reply& r);

  bool step();  // flush, pull, parse; whether anything moved
  void wait();  // nothing moved: sleep outside the lock until the socket stirs
  bool flush_locked();
  bool pull_locked();
  bool parse();
  void dispatch(uint8_t type, const uint8_t* p, size_t n);
  void issue_reads();
  [[noreturn]] void fail(std::string text);

  bool step_pair();  // step() of this engine and its peer
  Engine* peer_ = nullptr;
  std::shared_ptr<Conn> conn_;  // while lent out
  std::weak_ptr<Conn> owner_;   // always; an idle engine never keeps its connection alive
  ssh_channel ch_;
  bool broken_ = false;
  bool version_ = false;
  bool posix_rename_ = false;
  uint32_t last_status_ = 0;
  uint32_t next_id_ = 1;

  std::list<std::vector<uint8_t>> outq_;  // requests to send, coalesced
  size_t out_off_ = 0;                    // sent bytes of outq_.front()
  // Received bytes: [in_pos_, in_len_) not yet parsed.
  std::unique_ptr<uint8_t[]> in_;
  size_t in_cap_ = 0, in_len_ = 0, in_pos_ = 0;

  std::unordered_map<uint32_t, Reply> answers_;
  std::unordered_set<uint32_t> awaited_;
  std::unordered_set<uint32_t> writes_;
  std::optional<std::string> write_error_;

  std::string read_handle_;
  bool reading_ = false;
  bool read_eof_ = false;
  uint64_t read_next_ = 0;
  uint64_t read_limit_ = 0;  // last offset to ask for (the end probe)
  std::list<ReadReq> reads_;
  std::unordered_map<uint32_t, std::list<ReadReq>::iterator> read_ids_;
  std::unordered_set<uint32_t> dropped_;  // answers nobody waits for any more
  uint64_t since_grow_ = 0;
  std::unique_ptr<char[]> sink_;  // the window trick's target, never written
};

}  // namespace velmor::sftp
