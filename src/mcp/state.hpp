#pragma once
// The MCP session table and the server's port (0 while no server runs).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace velmor::mcp {

struct Session;

struct Mcp {
  std::shared_ptr<std::mutex> sessions_lock = std::make_shared<std::mutex>();
  std::shared_ptr<std::map<std::string, std::shared_ptr<Session>>> sessions =
      std::make_shared<std::map<std::string, std::shared_ptr<Session>>>();
  std::mutex port_lock;
  uint16_t port = 0;
};

}  // namespace velmor::mcp
