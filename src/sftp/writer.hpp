#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "sftp/engine.hpp"
#include "sftp/pace.hpp"

namespace velmor::sftp {

// Writes a file with many WRITEs in flight.
class Writer {
 public:
  Writer(Sftp& s, std::string handle);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  // Queues the bytes (copied); waits only while the pipeline is full. Throws
  // the first failure of an earlier request.
  void write(uint64_t offset, const void* data, size_t n);
  // Requests in flight, once those already answered are settled (throws
  // their first failure).
  size_t backlog();
  // Counts another request's status among the writes (FSETSTAT).
  void track(Sftp::Ticket t);
  // Waits for everything in flight; throws the first failure.
  void finish();

 private:
  void settle_front();
  Sftp& s_;
  uint32_t piece_;
  Pace pace_;
  std::string handle_;
  std::deque<Sftp::Ticket> q_;
};

}  // namespace velmor::sftp
