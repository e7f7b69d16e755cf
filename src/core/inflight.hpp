#pragma once
// Work that must not be cut by quitting: saves and transfers hold a guard while
// they write, and quitting waits (bounded) for the count to reach zero.
#include <chrono>

namespace velmor::inflight {

class Guard {
 public:
  Guard();
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
};

int count();
// Waits until nothing is in flight or the time runs out; true when idle.
bool wait_idle(std::chrono::milliseconds limit);

}  // namespace velmor::inflight
