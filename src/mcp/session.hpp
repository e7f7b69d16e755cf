#pragma once
// The launch session: a new MCP session and token for one client, and the
// working folder an assistant starts in, with its MCP configuration (owner
// only) and its brief.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/dispatcher.hpp"
#include "mcp/state.hpp"

namespace velmor::mcp {

struct Launch {
  std::string cwd;
  std::vector<std::string> args;
};

struct LaunchArgs {
  std::string branchement;  // "claude" or "opencode"
  std::string protocol;     // "sftp" or "ftp"
  uint32_t conn = 0;
  std::string root;
  std::string label;
  std::string host;
};

Launch mcp_session(Mcp& mcp, const LaunchArgs& a);

// The working folder's name for a client label: everything but Unicode
// letters and digits, '-' and '.' becomes '_'.
std::string folder_name(const std::string& label);

// Writes the bytes to a file that is owner-only before the first byte goes
// in, whether it is new or not; throws velmor::Error with the system's text.
void write_private(const std::string& path, const std::string& bytes);

void register_commands(Dispatcher& d, std::shared_ptr<Mcp> mcp);

}  // namespace velmor::mcp
