#pragma once
// SSH terminals: what the server's shell runs to start in a folder.
#include <optional>
#include <string>

namespace velmor::sshterm {

// The command that starts the user's login shell in `dir` (none for no folder):
// the folder single-quoted, so that any name stays one folder name.
std::optional<std::string> start_command(const std::optional<std::string>& dir);

}  // namespace velmor::sshterm
