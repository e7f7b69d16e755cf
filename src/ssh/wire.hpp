#pragma once
// The SSH binary encoding: big-endian uint32 and uint64, and strings as a
// uint32 length followed by the bytes. Key files, the agent protocol and SFTP
// packets all speak it; mpints stay with the key code, their only user.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velmor::ssh::wire {

inline uint32_t load_u32(const void* at) {
  auto* b = static_cast<const uint8_t*>(at);
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

inline void store_u32(void* at, uint32_t v) {
  auto* b = static_cast<uint8_t*>(at);
  b[0] = uint8_t(v >> 24);
  b[1] = uint8_t(v >> 16);
  b[2] = uint8_t(v >> 8);
  b[3] = uint8_t(v);
}

// Appenders for a std::string or a std::vector<uint8_t>.
template <class Buf>
void put_u32(Buf& b, uint32_t v) {
  uint8_t t[4];
  store_u32(t, v);
  b.insert(b.end(), t, t + 4);
}

template <class Buf>
void put_u64(Buf& b, uint64_t v) {
  put_u32(b, uint32_t(v >> 32));
  put_u32(b, uint32_t(v));
}

template <class Buf>
void put_string(Buf& b, const void* p, size_t n) {
  put_u32(b, uint32_t(n));
  auto* c = static_cast<const uint8_t*>(p);
  b.insert(b.end(), c, c + n);
}

template <class Buf>
void put_string(Buf& b, std::string_view s) {
  put_string(b, s.data(), s.size());
}

// Reads fields in order. A field that would run past the end clears ok();
// from then on every field reads as 0 or empty, so a caller may read a whole
// record and check once.
class Reader {
 public:
  Reader(const void* data, size_t size) : p_(static_cast<const uint8_t*>(data)), n_(size) {}
  explicit Reader(std::string_view d) : Reader(d.data(), d.size()) {}

  bool ok() const { return ok_; }
  size_t pos() const { return at_; }  // bytes consumed so far
  std::string_view rest() const {
    return ok_ ? std::string_view(reinterpret_cast<const char*>(p_ + at_), n_ - at_) : std::string_view();
  }

  uint8_t u8() {
    if (!take(1)) return 0;
    return p_[at_ - 1];
  }
  uint32_t u32() {
    if (!take(4)) return 0;
    return load_u32(p_ + at_ - 4);
  }
  uint64_t u64() {
    uint64_t high = u32();
    return high << 32 | u32();
  }
  std::string_view str() {
    uint32_t len = u32();
    if (!take(len)) return {};
    return std::string_view(reinterpret_cast<const char*>(p_ + at_ - len), len);
  }

 private:
  bool take(size_t k) {
    if (!ok_ || n_ - at_ < k) return ok_ = false;
    at_ += k;
    return true;
  }
  const uint8_t* p_;
  size_t n_;
  size_t at_ = 0;
  bool ok_ = true;
};

}  // namespace velmor::ssh::wire
