#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "sftp/engine.hpp"
#include "sftp/pace.hpp"

namespace velmor::sftp {

// Reads a file in order with many READs in flight, from `start` for at most
// `limit` bytes (or to the end of the file).
class Reader {
 public:
  Reader(Sftp& s, std::string handle, uint64_t start, uint64_t limit, std::optional<uint64_t> size_hint);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  // The next bytes in order (at most `cap`, waiting for at least one); 0 at
  // the end of the file or of the limit. Throws Error.
  size_t read(void* buf, size_t cap);
  // The next bytes in order where they landed, without a copy (waiting for
  // them only with `wait`); nothing at the end. consume() takes them.
  std::pair<const uint8_t*, size_t> next(bool wait);
  void consume(size_t n);

 private:
  struct Req {
    uint64_t off;
    uint32_t len;
    Sftp::Ticket t;
    std::unique_ptr<uint8_t[]> buf;
    size_t used = 0;
    bool paced = false;  // its answer time counted
  };
  void issue();
  Req make(uint64_t off, uint32_t len);
  Sftp& s_;
  uint32_t piece_;
  Pace pace_;
  std::string handle_;
  Clock::time_point started_;  // requests sent before are no one else's
  uint64_t end_;               // never read at or past this offset
  uint64_t ask_end_;           // asked up to here (the known size), one probe past it
  uint64_t next_;
  bool probed_ = false;
  bool eof_ = false;
  std::deque<Req> q_;
};

// Where read bytes land: memory, or an open file at the same offsets (a
// memory file written by the kernel costs no page faults of ours).
struct ReadDest {
  uint8_t* mem = nullptr;
  int file = -1;
  // Told how many leading bytes are in place, as they arrive.
  const std::function<void(uint64_t)>* done = nullptr;
};

// Reads [start, start + len) of an open file straight into `dst`, many READs
// in flight. With `more`, one READ past the range tells whether the file goes
// on: what it brings is put there. Returns the bytes read in order (less than
// `len` when the file ends first). Throws Error.
uint64_t read_into(Sftp& s, const std::string& handle, uint64_t start, ReadDest dst, uint64_t len, std::string* more);

}  // namespace velmor::sftp
