/*
 * Reads a remote file in order while keeping Pace's depth of READ requests in flight. Reader
 * queues its requests in a deque, each with its own buffer. next() exposes the front answer,
 * consume() advances through it, and read() copies through both. A short answer is requested again
 * at the front, so bytes always leave in offset order. Requests go up to the size hint, then one
 * probe at that offset tells whether the file grew. read_into runs the same loop straight into
 * memory or a file descriptor, with an optional probe past the range.
 */
#include "sftp/reader.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace velmor::sftp {

Reader::Reader(Sftp& s, std::string handle, uint64_t start, uint64_t limit, std::optional<uint64_t> size_hint)
    : s_(s), piece_(s.read_piece()), pace_(piece_), handle_(std::move(handle)), started_(Clock::now()), next_(start) {
  // Saturates instead of wrapping. Example: start 10 with limit UINT64_MAX gives end_ UINT64_MAX.
  end_ = limit > UINT64_MAX - start ? UINT64_MAX : start + limit;
  // The hint is clamped into [start, end_]. Example: start 0, limit 1 MB, hint 300 gives ask_end_
  // 300.
  ask_end_ = size_hint ? std::min(end_, std::max(start, *size_hint)) : end_;
  issue();
}

Reader::~Reader() {
  for (auto& r : q_) s_.abandon(r.t);
}

Reader::Req Reader::make(uint64_t off, uint32_t len) {
  // The buffer lives on the heap under unique_ptr, so the address given to send_read stays valid
  // while Req moves in and out of the deque.
  Req r{off, len, nullptr, std::unique_ptr<uint8_t[]>(new uint8_t[len]), 0, false};
  r.t = s_.send_read(handle_, off, len, r.buf.get());
  return r;
}

void Reader::issue() {
  bool sent = false;
  // Example: with piece_ 32768 and 1000 bytes left below ask_end_, the last request asks for 1000.
  while (!eof_ && q_.size() < pace_.depth()) {
    uint32_t len;
    if (next_ < ask_end_) {
      len = uint32_t(std::min<uint64_t>(piece_, ask_end_ - next_));
    } else if (!probed_ && next_ < end_) {
      // One request at the known size finds the end (or bytes added since).
      len = uint32_t(std::min<uint64_t>(piece_, end_ - next_));
      probed_ = true;
    } else {
      break;
    }
    q_.push_back(make(next_, len));
    next_ += len;
    sent = true;
  }
  // A single push sends the whole batch.
  if (sent) s_.push();
}

std::pair<const uint8_t*, size_t> Reader::next(bool wait) {
  issue();
  if (q_.empty()) return {nullptr, 0};
  Req& f = q_.front();
  if (!wait && !s_.ready(f.t)) return {nullptr, 0};
  s_.wait(f.t);
  // Pacing counts each answer once, even when next() is called on it several times.
  if (!f.paced) pace_.answered(*f.t, s_.sharing(started_));
  f.paced = true;
  if (f.t->type != 103 /* DATA */) {
    if (Sftp::is_status(*f.t, Sftp::kEof)) {
      eof_ = true;
      // Past the end, every outstanding request is abandoned and no more are issued.
      for (auto& r : q_) s_.abandon(r.t);
      q_.clear();
      return {nullptr, 0};
    }
    Sftp::check_status(*f.t);
    throw Error("Bad SFTP packet from the server");
  }
  uint32_t n = f.t->got;
  // Zero bytes of data also mean the end.
  if (n == 0) {
    eof_ = true;
    for (auto& r : q_) s_.abandon(r.t);
    q_.clear();
    return {nullptr, 0};
  }
  return {f.buf.get() + f.used, size_t(n) - f.used};
}

void Reader::consume(size_t k) {
  Req& f = q_.front();
  f.used += k;
  uint32_t n = f.t->got;
  // A partly used answer stays at the front.
  if (f.used < n) return;
  uint64_t off = f.off;
  uint32_t len = f.len;
  q_.pop_front();
  if (n < len) {
    // A short answer: ask for the rest before anything that follows.
    q_.push_front(make(off + n, len - n));
    s_.push();
  } else if (off + len > ask_end_) {
    // The probe brought bytes: the file grew, read on to the limit.
    ask_end_ = end_;
    probed_ = false;
  }
}

size_t Reader::read(void* buf, size_t cap) {
  auto* out = static_cast<uint8_t*>(buf);
  size_t got = 0;
  while (got < cap) {
    // Once some bytes are here, only what has come too.
    auto [p, n] = next(got == 0);
    if (n == 0) break;
    size_t k = std::min(cap - got, n);
    std::memcpy(out + got, p, k);
    consume(k);
    got += k;
  }
  return got;
}

// ---------------------------------------------------------------- straight reads

uint64_t read_into(Sftp& s, const std::string& handle, uint64_t start, ReadDest dst, uint64_t len, std::string* more) {
  struct Req {
    uint64_t at;  // relative to start
    uint32_t len;
    bool extra;
    Sftp::Ticket t;
  };
  std::deque<Req> q;
  std::vector<uint8_t> past;
  // The probe lands here, not in the destination, because it reads past the range.
  if (more) past.resize(Sftp::kPiece);
  uint64_t next = 0, got = 0;
  // Without `more`, the probe is treated as already sent.
  bool probed = !more;
  const uint32_t piece = s.read_piece();
  Pace pace(piece);
  const Clock::time_point started = Clock::now();
  auto send = [&](uint64_t at, uint32_t n) {
    return dst.mem ? s.send_read(handle, start + at, n, dst.mem + at)
                   : s.send_read_to(handle, start + at, n, dst.file, at);
  };
  auto drop_all = [&] {
    for (auto& r : q) s.abandon(r.t);
    q.clear();
  };
  try {
    for (;;) {
      bool sent = false;
      while (q.size() < pace.depth() && (next < len || !probed)) {
        if (next < len) {
          uint32_t n = uint32_t(std::min<uint64_t>(piece, len - next));
          q.push_back(Req{next, n, false, send(next, n)});
          next += n;
        } else {
          q.push_back(Req{len, Sftp::kPiece, true, s.send_read(handle, start + len, Sftp::kPiece, past.data())});
          probed = true;
        }
        sent = true;
      }
      if (sent) s.push();
      if (q.empty()) break;
      Req f = q.front();
      q.pop_front();
      s.wait(f.t);
      pace.answered(*f.t, s.sharing(started));
      if (f.t->type != 103 /* DATA */) {
        if (!Sftp::is_status(*f.t, Sftp::kEof)) {
          Sftp::check_status(*f.t);
          throw Error("Bad SFTP packet from the server");
        }
        drop_all();
        break;
      }
      uint32_t n = f.t->got;
      if (f.extra) {
        // The probe's bytes go to `more`; they do not count in the return value.
        more->assign(reinterpret_cast<char*>(past.data()), n);
        continue;
      }
      // Because answers are taken in offset order, with short ones requested again at the front,
      // `got` is always a contiguous prefix of the range.
      got = f.at + n;
      if (n == 0) {
        drop_all();
        break;
      }
      if (dst.done) (*dst.done)(got);
      if (n < f.len) {
        // A short answer: ask for the rest before anything that follows.
        q.push_front(Req{f.at + n, f.len - n, false, send(f.at + n, f.len - n)});
        s.push();
      }
    }
  } catch (...) {
    // Outstanding requests are abandoned before rethrowing, so none stays pending on the session.
    drop_all();
    throw;
  }
  return got;
}

}  // namespace velmor::sftp
