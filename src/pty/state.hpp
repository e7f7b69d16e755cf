#pragma once
// The local-terminal table.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace velmor::pty {

class Session;

struct Ptys {
  std::mutex m;  // held to insert, find or remove a session
  std::map<uint32_t, std::shared_ptr<Session>> sessions;
  std::atomic<uint32_t> counter{0};
};

}  // namespace velmor::pty
