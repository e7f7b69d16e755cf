#pragma once
#include <cstddef>
#include <cstdint>

#include "sftp/engine.hpp"

namespace velmor::sftp {

// How many requests a reader (or a writer) keeps in flight: enough to fill
// the link, and while other requests share the connection, not so many that
// the queue ahead of them holds them up: then it grows while answers come
// about as fast as the quickest one seen, and shrinks when they start
// queueing.
class Pace {
 public:
  // For requests of `piece` bytes, at most `most` bytes' worth in flight;
  // starting from about a megabyte's worth, or from `most` with `full`.
  explicit Pace(uint32_t piece, size_t most = Sftp::kReadAhead, bool full = false);
  size_t depth() const { return depth_; }
  void answered(const Sftp::Pending& p, Sftp::Sharing sharing);

 private:
  size_t most_;   // `most` bytes' worth
  size_t floor_;  // about a megabyte's worth
  size_t depth_;
  Clock::duration quickest_ = Clock::duration::max();
  // A far link with a terminal: the quickest answer of the current eight.
  Clock::duration window_quickest_ = Clock::duration::max();
  int window_answers_ = 0;
};

}  // namespace velmor::sftp
