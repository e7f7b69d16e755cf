#include "sftp/pace.hpp"

#include <algorithm>

namespace velmor::sftp {

Pace::Pace(uint32_t piece, size_t most, bool full)
    : most_(std::max<size_t>(most / piece, 2)),
      floor_(std::min(most_, std::max<size_t>((1u << 20) / piece, 2))),
      depth_(full ? most_ : floor_) {}

void Pace::answered(const Sftp::Pending& p, Sftp::Sharing sharing) {
  Clock::duration took = p.answered - p.sent;
  if (took < quickest_) quickest_ = took;
  if (sharing.terminal && quickest_ < milliseconds(5)) {
    // A keystroke and its echo come behind every byte queued on the way: on
    // a near link, a millisecond or two of them, yet never less than a
    // megabyte in flight, which keeps loopback busy.
    if (took > quickest_ + milliseconds(3)) {
      if (depth_ > floor_) depth_ -= std::min(depth_ - floor_, depth_ / 8 + 1);
    } else if (took < quickest_ + milliseconds(1) && depth_ < most_) {
      ++depth_;
    }
    return;
  }
  if (sharing.terminal) {
    // On a far link the round trip is a fixed cost, but a slow link queues
    // whatever is sent beyond what it carries in a round trip (half a second
    // of typing lag at 10 MB/s). The quickest answer of each eight tells
    // whether a queue stands, where single answers also carry the link's
    // jitter: then a few milliseconds of queue at most, and two requests in
    // flight so that the link never waits between them.
    if (took < window_quickest_) window_quickest_ = took;
    if (++window_answers_ < 8) return;
    Clock::duration standing = window_quickest_ - quickest_;
    window_quickest_ = Clock::duration::max();
    window_answers_ = 0;
    if (standing > std::max<Clock::duration>(milliseconds(5), quickest_ / 8)) {
      if (depth_ > 2) depth_ -= std::min(depth_ - 2, depth_ / 4 + 1);
    } else if (standing < milliseconds(2) && depth_ < most_) {
      ++depth_;
    }
    return;
  }
  if (!sharing.others) {
    if (depth_ < most_) ++depth_;
    return;
  }
  // A few milliseconds of queue at the server: enough to keep the link busy,
  // little enough for a stat or a listing to pass quickly.
  if (took > quickest_ + milliseconds(15)) {
    if (depth_ > floor_ / 2) depth_ -= std::min(depth_ - floor_ / 2, depth_ / 8 + 1);
  } else if (took < quickest_ + milliseconds(6) && depth_ < most_) {
    ++depth_;
  }
}

}  // namespace velmor::sftp
