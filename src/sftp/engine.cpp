#include "sftp/engine.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/error.hpp"
#include "sftp/fx_status.hpp"
#include "ssh/wire.hpp"

namespace velmor::sftp {

namespace {

enum : uint8_t {
  FXP_INIT = 1,
  FXP_VERSION = 2,
  FXP_OPEN = 3,
  FXP_CLOSE = 4,
  FXP_READ = 5,
  FXP_WRITE = 6,
  FXP_LSTAT = 7,
  FXP_FSETSTAT = 10,
  FXP_REMOVE = 13,
  FXP_MKDIR = 14,
  FXP_REALPATH = 16,
  FXP_STAT = 17,
  FXP_EXTENDED = 200,
  FXP_STATUS = 101,
  FXP_HANDLE = 102,
  FXP_DATA = 103,
  FXP_NAME = 104,
  FXP_ATTRS = 105,
};
constexpr uint32_t kAttrSize = 0x1, kAttrUidGid = 0x2, kAttrPerms = 0x4;
constexpr std::string_view kPosixRename = "posix-rename@openssh.com";
constexpr uint32_t kFxOk = 0, kFxEof = 1, kFxNoSuchFile = 2;

constexpr size_t kBatch = 256 * 1024;          // requests coalesced per ssh_channel_write
constexpr size_t kMaxHold = 1u << 20;          // bytes moved per hold of the I/O lock
constexpr uint32_t kMaxPacket = 256 * 1024 + 1024;
constexpr size_t kIdlePerConn = 2;

using ssh::wire::put_string;
using ssh::wire::put_u32;
using ssh::wire::put_u64;
using Rd = ssh::wire::Reader;

// Starts a packet (length fixed by end_packet) and returns where it starts.
size_t begin_packet(std::vector<uint8_t>& b, uint8_t type) {
  size_t at = b.size();
  put_u32(b, 0);
  b.push_back(type);
  return at;
}
void end_packet(std::vector<uint8_t>& b, size_t at) { ssh::wire::store_u32(&b[at], uint32_t(b.size() - at - 4)); }

std::string status_text(uint32_t code, std::string_view msg) {
  std::string m(msg);
  if (m.empty()) {
    const char* known = fx_status_text(code);
    m = known ? known : "Error " + std::to_string(code);
  }
  // The same form as libssh's own SFTP client gives.
  return "SFTP server: " + m;
}

struct Idle {
  std::weak_ptr<Conn> conn;
  Engine* engine;
};
std::mutex pool_m;
std::vector<Idle> pool;

bool same_conn(const std::weak_ptr<Conn>& a, const std::shared_ptr<Conn>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

// ---------------------------------------------------------------- lifetime

Engine::Engine(const std::shared_ptr<Conn>& conn, ssh_channel ch) : conn_(conn), owner_(conn), ch_(ch) {
}

Engine::~Engine() {
  // A connection already gone took its channels with it.
  if (auto c = owner_.lock()) {
    auto l = c->io();
    if (ssh_channel_is_open(ch_)) {
      ssh_set_blocking(c->ssh(), 0);
      ssh_channel_close(ch_);
      ssh_set_blocking(c->ssh(), 1);
    }
    ssh_channel_free(ch_);
  }
}

EnginePtr Engine::take(const std::shared_ptr<Conn>& conn) {
  for (;;) {
    Engine* found = nullptr;
    std::vector<Engine*> expired;
    {
      std::lock_guard<std::mutex> l(pool_m);
      for (auto it = pool.begin(); it != pool.end();) {
        if (it->conn.expired()) {
          expired.push_back(it->engine);
          it = pool.erase(it);
        } else if (!found && same_conn(it->conn, conn)) {
          found = it->engine;
          it = pool.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (Engine* e : expired) delete e;
    if (!found) break;
    bool usable;
    {
      auto l = conn->io();
      usable = ssh_channel_is_open(found->ch_) && !ssh_channel_is_eof(found->ch_);
    }
    if (usable) {
      found->conn_ = conn;
      return EnginePtr(found);
    }
    delete found;
  }

  ssh_channel ch;
  {
    auto l = conn->io();
    ssh_session s = conn->ssh();
    ch = ssh_channel_new(s);
    if (!ch) throw Error(err(s));
    if (ssh_channel_open_session(ch) != SSH_OK || ssh_channel_request_subsystem(ch, "sftp") != SSH_OK) {
      std::string e = err(s);
      ssh_channel_free(ch);
      throw Error(e);
    }
  }
  EnginePtr e(new Engine(conn, ch));
  e->init();
  return e;
}

void EngineRelease::operator()(Engine* e) const {
  if (!e) return;
  e->peer_ = nullptr;
  std::shared_ptr<Conn> c = std::move(e->conn_);
  bool keep = false;
  if (c && e->idle()) {
    std::lock_guard<std::mutex> l(pool_m);
    size_t mine = size_t(std::count_if(pool.begin(), pool.end(), [&](const Idle& i) { return same_conn(i.conn, c); }));
    if (mine < kIdlePerConn) {
      pool.push_back(Idle{c, e});
      keep = true;
    }
  }
  if (!keep) delete e;
}

bool Engine::idle() const {
  return !broken_ && outq_.empty() && awaited_.empty() && writes_.empty() && reads_.empty() && dropped_.empty() &&
         in_pos_ == in_len_ && !write_error_;
}

void Engine::fail(std::string text) {
  broken_ = true;
  throw Error(std::move(text));
}

// ---------------------------------------------------------------- moving bytes

std::vector<uint8_t>& Engine::obuf() {
  if (outq_.empty() || outq_.back().size() >= kBatch) {
    std::vector<uint8_t> b;
    b.reserve(kBatch + kPiece + 256);
    outq_.push_back(std::move(b));
  }
  return outq_.back();
}

bool Engine::flush_locked() {
  size_t total = 0;
  while (!outq_.empty() && total < kMaxHold) {
    uint32_t win = ssh_channel_window_size(ch_);
    if (win == 0) break;
    std::vector<uint8_t>& f = outq_.front();
    size_t n = std::min<size_t>(f.size() - out_off_, win);
    int w = ssh_channel_write(ch_, f.data() + out_off_, uint32_t(n));
    if (w < 0) fail(err(conn_->ssh()));
    out_off_ += size_t(w);
    total += size_t(w);
    if (out_off_ == f.size()) {
      outq_.pop_front();
      out_off_ = 0;
    }
    if (size_t(w) < n) break;
  }
  return total > 0;
}

bool Engine::pull_locked() {
  if (in_pos_ == in_len_) in_pos_ = in_len_ = 0;
  if (reading_ && since_grow_ >= kReadWindow / 2) {
    // libssh keeps its receive window near 1 MB, a ceiling of about one
    // window per round trip. Asking for more bytes of the (always empty)
    // stderr stream than the window holds makes it grow the window without
    // taking any of our data.
    if (!sink_) sink_.reset(new char[kReadWindow]);
    (void)ssh_channel_read_timeout(ch_, sink_.get(), kReadWindow, 1, 0);
    since_grow_ = 0;
  }
  size_t total = 0;
  for (;;) {
    constexpr size_t kRoom = 64 * 1024;
    if (in_cap_ - in_len_ < kRoom) {
      if (in_pos_ > 0) {
        std::memmove(in_.get(), in_.get() + in_pos_, in_len_ - in_pos_);
        in_len_ -= in_pos_;
        in_pos_ = 0;
      }
      if (in_cap_ - in_len_ < kRoom) {
        size_t cap = std::max<size_t>(in_cap_ * 2, kMaxHold + 2 * kRoom);
        std::unique_ptr<uint8_t[]> grown(new uint8_t[cap]);
        if (in_len_) std::memcpy(grown.get(), in_.get(), in_len_);
        in_ = std::move(grown);
        in_cap_ = cap;
      }
    }
    int r = ssh_channel_read_timeout(ch_, in_.get() + in_len_, uint32_t(kRoom), 0, 0);
    if (r < 0) fail(err(conn_->ssh()));
    if (r == 0) {
      if (ssh_channel_is_eof(ch_) || !ssh_channel_is_open(ch_)) {
        std::string e = err(conn_->ssh());
        fail(e == "SSH error" ? "The server closed the SFTP channel" : e);
      }
      break;
    }
    in_len_ += size_t(r);
    total += size_t(r);
    since_grow_ += uint64_t(r);
    if (total >= kMaxHold) break;
  }
  return total > 0;
}

bool Engine::parse() {
  bool any = false;
  for (;;) {
    size_t av = in_len_ - in_pos_;
    if (av < 5) break;
    const uint8_t* p = in_.get() + in_pos_;
    uint32_t len = ssh::wire::load_u32(p);
    if (len < 1 || len > kMaxPacket) fail("Bad SFTP packet from the server");
    if (av < 4 + size_t(len)) break;
    in_pos_ += 4 + size_t(len);
    dispatch(p[4], p + 5, len - 1);
    any = true;
  }
  return any;
}

void Engine::dispatch(uint8_t type, const uint8_t* p, size_t n) {
  if (type == FXP_VERSION) {
    // The version, then pairs of extension name and data.
    Rd rd(p, n);
    rd.u32();
    while (rd.ok() && !rd.rest().empty()) {
      std::string_view name = rd.str();
      std::string_view data = rd.str();
      if (rd.ok() && name == kPosixRename && data == "1") posix_rename_ = true;
    }
    version_ = true;
    return;
  }
  Rd rd(p, n);
  uint32_t id = rd.u32();
  if (!rd.ok()) fail("Bad SFTP packet from the server");

  if (writes_.erase(id)) {
    if (type != FXP_STATUS) fail("Bad SFTP packet from the server");
    uint32_t code = rd.u32();
    std::string_view msg = rd.str();
    if (code != kFxOk && !write_error_) write_error_ = status_text(code, msg);
    return;
  }
  if (auto it = read_ids_.find(id); it != read_ids_.end()) {
    auto q = it->second;
    read_ids_.erase(it);
    q->done = true;
    if (type == FXP_DATA) {
      std::string_view d = rd.str();
      if (!rd.ok() || d.size() > q->len) fail("Bad SFTP packet from the server");
      const auto* b = reinterpret_cast<const uint8_t*>(d.data());
      q->data.assign(b, b + d.size());
      if (d.size() < q->len && d.size() > 0) {
        // A short answer: ask for the rest before anything that follows.
        ReadReq rest{next_id_++, q->off + d.size(), uint32_t(q->len - d.size())};
        q->len = uint32_t(d.size());
        auto r = reads_.insert(std::next(q), std::move(rest));
        read_ids_[r->id] = r;
        std::vector<uint8_t>& b = obuf();
        size_t at = begin_packet(b, FXP_READ);
        put_u32(b, r->id);
        put_string(b, read_handle_.data(), read_handle_.size());
        put_u64(b, r->off);
        put_u32(b, r->len);
        end_packet(b, at);
      } else if (d.empty()) {
        q->eof = true;
      }
    } else if (type == FXP_STATUS) {
      uint32_t code = rd.u32();
      std::string_view msg = rd.str();
      if (code != kFxEof) fail(status_text(code, msg));
      q->eof = true;
    } else {
      fail("Bad SFTP packet from the server");
    }
    return;
  }
  if (awaited_.erase(id)) {
    answers_.emplace(id, Reply{type, std::vector<uint8_t>(rd.rest().begin(), rd.rest().end())});
    return;
  }
  if (dropped_.erase(id)) return;
  fail("Bad SFTP packet from the server");
}

bool Engine::step() {
  bool moved;
  {
    auto l = conn_->io();
    moved = flush_locked();
    moved = pull_locked() || moved;
  }
  return parse() || moved;
}

void Engine::wait() {
  if (conn_->closed()) fail("Connection closed");
  if (!outq_.empty()) {
    auto l = conn_->io();
    if (ssh_channel_window_size(ch_) > 0) return;
  }
  // step() has just read all there was. Another thread of this connection
  // may move our data off the socket while we sleep: look again soon.
  conn_->wait_io(1);
}

// ---------------------------------------------------------------- simple requests

void Engine::init() {
  std::vector<uint8_t>& b = obuf();
  size_t at = begin_packet(b, FXP_INIT);
  put_u32(b, 3);
  end_packet(b, at);
  while (!version_)
    if (!step()) wait();
}

uint32_t Engine::send_path_request(uint8_t type, std::string_view path, const std::vector<uint32_t>& extra) {
  uint32_t id = next_id_++;
  std::vector<uint8_t>& b = obuf();
  size_t at = begin_packet(b, type);
  put_u32(b, id);
  put_string(b, path.data(), path.size());
  for (uint32_t v : extra) put_u32(b, v);
  end_packet(b, at);
  awaited_.insert(id);
  return id;
}

Engine::Reply Engine::await(uint32_t id) {
  for (;;) {
    auto it = answers_.find(id);
    if (it != answers_.end()) {
      Reply r = std::move(it->second);
      answers_.erase(it);
      return r;
    }
    if (!step()) wait();
  }
}

void Engine::check_status(const Reply& r) {
  if (r.type != FXP_STATUS) fail("Bad SFTP packet from the server");
  Rd rd(r.body.data(), r.body.size());
  uint32_t code = rd.u32();
  std::string_view msg = rd.str();
  if (code != kFxOk) {
    last_status_ = code;
    throw Error(status_text(code, msg));
  }
}

std::string Engine::handle_of(const Reply& r) {
  if (r.type == FXP_STATUS) check_status(r);
  if (r.type != FXP_HANDLE) fail("Bad SFTP packet from the server");
  Rd rd(r.body.data(), r.body.size());
  std::string_view h = rd.str();
  if (!rd.ok()) fail("Bad SFTP packet from the server");
  return std::string(h);
}

std::string Engine::open(const std::string& path, uint32_t pflags) {
  // pflags, then an empty attribute set: the server picks the permissions.
  return handle_of(await(send_path_request(FXP_OPEN, path, {pflags, 0})));
}

std::string Engine::open_read(const std::string& path, std::optional<uint64_t>& size) {
  uint32_t open_id = send_path_request(FXP_OPEN, path, {kRead, 0});
  uint32_t stat_id = send_path_request(FXP_STAT, path);
  Reply o = await(open_id);
  Reply s = await(stat_id);
  size.reset();
  if (s.type == FXP_ATTRS) {
    Rd rd(s.body.data(), s.body.size());
    uint32_t flags = rd.u32();
    if (flags & kAttrSize) {
      uint64_t v = rd.u64();
      if (rd.ok()) size = v;
    }
  }
  return handle_of(o);
}

void Engine::close(const std::string& handle) {
  check_status(await(send_path_request(FXP_CLOSE, handle)));
}

void Engine::close_nowait(const std::string& handle) noexcept {
  broken_ = true;
  try {
    uint32_t id = send_path_request(FXP_CLOSE, handle);
    awaited_.erase(id);
    dropped_.insert(id);
    step();
  } catch (...) {
  }
}

bool Engine::exists(const std::string& path) {
  Reply r = await(send_path_request(FXP_STAT, path));
  if (r.type == FXP_ATTRS) return true;
  if (r.type != FXP_STATUS) fail("Bad SFTP packet from the server");
  Rd rd(r.body.data(), r.body.size());
  if (rd.u32() == kFxNoSuchFile) return false;
  check_status(r);
  return true;
}

void Engine::mkdir(const std::string& path) {
  check_status(await(send_path_request(FXP_MKDIR, path, {0})));
}

void Engine::remove(const std::string& path) { check_status(await(send_path_request(FXP_REMOVE, path))); }

bool Engine::try_remove(const std::string& path) {
  Reply r = await(send_path_request(FXP_REMOVE, path));
  if (r.type != FXP_STATUS) fail("Bad SFTP packet from the server");
  Rd rd(r.body.data(), r.body.size());
  return rd.u32() == kFxOk;
}

std::optional<Engine::Attrs> Engine::lstat(const std::string& path) {
  Reply r = await(send_path_request(FXP_LSTAT, path));
  if (r.type == FXP_STATUS) {
    Rd rd(r.body.data(), r.body.size());
    if (rd.u32() == kFxNoSuchFile) return std::nullopt;
    check_status(r);
  }
  if (r.type != FXP_ATTRS) fail("Bad SFTP packet from the server");
  Rd rd(r.body.data(), r.body.size());
  uint32_t flags = rd.u32();
  if (flags & kAttrSize) rd.u64();
  if (flags & kAttrUidGid) {
    rd.u32();
    rd.u32();
  }
  Attrs a;
  if (flags & kAttrPerms) {
    uint32_t perms = rd.u32();
    if (rd.ok()) a.perms = perms;
  }
  if (!rd.ok()) fail("Bad SFTP packet from the server");
  return a;
}

std::string Engine::realpath(const std::string& path) {
  Reply r = await(send_path_request(FXP_REALPATH, path));
  if (r.type == FXP_STATUS) check_status(r);
  if (r.type != FXP_NAME) fail("Bad SFTP packet from the server");
  Rd rd(r.body.data(), r.body.size());
  uint32_t count = rd.u32();
  std::string_view name = rd.str();
  if (!rd.ok() || count != 1) fail("Bad SFTP packet from the server");
  return std::string(name);
}

void Engine::posix_rename(const std::string& from, const std::string& to) {
  uint32_t id = next_id_++;
  std::vector<uint8_t>& b = obuf();
  size_t at = begin_packet(b, FXP_EXTENDED);
  put_u32(b, id);
  put_string(b, kPosixRename.data(), kPosixRename.size());
  put_string(b, from.data(), from.size());
  put_string(b, to.data(), to.size());
  end_packet(b, at);
  awaited_.insert(id);
  check_status(await(id));
}

void Engine::set_mode_queued(const std::string& handle, uint32_t mode) {
  uint32_t id = send_path_request(FXP_FSETSTAT, handle, {kAttrPerms, mode});
  awaited_.erase(id);
  writes_.insert(id);
}

// ---------------------------------------------------------------- pipelines

void Engine::write(const std::string& handle, uint64_t offset, const void* data, size_t n) {
  auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    while (writes_.size() >= kWriteDepth && !write_error_)
      if (!step_pair()) wait();
    if (write_error_) fail(*write_error_);
    uint32_t len = uint32_t(std::min<size_t>(n, kPiece));
    uint32_t id = next_id_++;
    std::vector<uint8_t>& b = obuf();
    size_t at = begin_packet(b, FXP_WRITE);
    put_u32(b, id);
    put_string(b, handle.data(), handle.size());
    put_u64(b, offset);
    put_string(b, p, len);
    end_packet(b, at);
    writes_.insert(id);
    p += len;
    offset += len;
    n -= len;
  }
  step();
  if (write_error_) fail(*write_error_);
}

bool Engine::step_pair() {
  bool moved = step();
  if (peer_) moved = peer_->step() || moved;
  return moved;
}

void Engine::finish_writes() {
  while (!writes_.empty() && !write_error_)
    if (!step_pair()) wait();
  if (write_error_) fail(*write_error_);
}

void Engine::start_reads(const std::string& handle, std::optional<uint64_t> size_hint) {
  read_handle_ = handle;
  reading_ = true;
  read_eof_ = false;
  read_next_ = 0;
  // Up to the size, plus one request at the size itself that finds the end
  // (or more bytes when the file grew meanwhile).
  read_limit_ = size_hint ? *size_hint : UINT64_MAX;
  since_grow_ = kReadWindow;  // grow the window at once
  issue_reads();
}

void Engine::issue_reads() {
  while (!read_eof_ && reads_.size() < kReadDepth && read_next_ <= read_limit_) {
    uint64_t len = kPiece;
    if (read_next_ < read_limit_) len = std::min<uint64_t>(kPiece, read_limit_ - read_next_);
    ReadReq q{next_id_++, read_next_, uint32_t(len)};
    std::vector<uint8_t>& b = obuf();
    size_t at = begin_packet(b, FXP_READ);
    put_u32(b, q.id);
    put_string(b, read_handle_.data(), read_handle_.size());
    put_u64(b, q.off);
    put_u32(b, q.len);
    end_packet(b, at);
    reads_.push_back(std::move(q));
    read_ids_[reads_.back().id] = std::prev(reads_.end());
    read_next_ += len;
  }
}

size_t Engine::read(void* buf, size_t cap) {
  auto* out = static_cast<uint8_t*>(buf);
  size_t got = 0;
  for (;;) {
    // Keep the pipeline full on every call, not only when it ran dry.
    issue_reads();
    bool moved = step();
    while (got < cap && !reads_.empty() && reads_.front().done) {
      ReadReq& f = reads_.front();
      if (f.eof) {
        // The file ends here: whatever is still asked for past it is dropped.
        read_eof_ = true;
        for (auto& q : reads_)
          if (!q.done) {
            read_ids_.erase(q.id);
            dropped_.insert(q.id);
          }
        reads_.clear();
        reading_ = false;
        break;
      }
      size_t k = std::min(cap - got, f.data.size() - f.used);
      std::memcpy(out + got, f.data.data() + f.used, k);
      got += k;
      f.used += k;
      if (f.used == f.data.size()) {
        // The end probe brought bytes: the file grew, keep reading.
        if (f.off + f.len > read_limit_) read_limit_ = UINT64_MAX;
        reads_.pop_front();
      }
    }
    if (got > 0 || read_eof_) return got;
    if (!moved) wait();
  }
}

}  // namespace velmor::sftp
