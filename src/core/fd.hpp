#pragma once
// A file descriptor with one owner: closed when the owner goes, handed on by
// moving. Header only, so that every module (and the page-process carrier)
// can hold one.
#include <unistd.h>

namespace velmor {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() noexcept {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  // Closes the one held (its error unseen: nothing was written through it
  // that depends on it) and holds `fd` instead.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and answers close()'s result (-1 with errno set): a close
  // may be the first to report that written bytes did not reach the file.
  // Never retried on EINTR: on Linux the descriptor is gone either way.
  int close() noexcept {
    int f = release();
    return f >= 0 ? ::close(f) : 0;
  }

 private:
  int fd_ = -1;
};

}  // namespace velmor
