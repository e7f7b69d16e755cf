#include "sftp/writer.hpp"

#include <algorithm>

namespace velmor::sftp {

Writer::Writer(Sftp& s, std::string handle)
    : s_(s),
      piece_(s.write_piece()),
      pace_(piece_, Sftp::kWriteAhead, !s.sharing().terminal),
      handle_(std::move(handle)) {}

Writer::~Writer() {
  for (auto& t : q_) s_.abandon(t);
}

void Writer::settle_front() {
  Sftp::Ticket t = q_.front();
  s_.wait(t);
  q_.pop_front();
  // Writes go out as fast as the link takes them unless a terminal shares it
  // (other requests overtake them in the connection's queue).
  pace_.answered(*t, Sftp::Sharing{false, s_.sharing().terminal});
  Sftp::check_status(*t);
}

size_t Writer::backlog() {
  while (!q_.empty() && s_.ready(q_.front())) settle_front();
  return q_.size();
}

void Writer::track(Sftp::Ticket t) { q_.push_back(std::move(t)); }

void Writer::write(uint64_t offset, const void* data, size_t n) {
  auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    while (q_.size() >= pace_.depth()) settle_front();
    // Replies done already are looked at without waiting.
    while (!q_.empty() && s_.ready(q_.front())) settle_front();
    uint32_t len = uint32_t(std::min<size_t>(n, piece_));
    q_.push_back(s_.send_write(handle_, offset, p, len));
    p += len;
    offset += len;
    n -= len;
  }
}

void Writer::finish() {
  while (!q_.empty()) settle_front();
}

}  // namespace velmor::sftp
