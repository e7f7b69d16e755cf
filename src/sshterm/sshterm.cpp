#include "sshterm/sshterm.hpp"

namespace velmor::sshterm {

std::optional<std::string> start_command(const std::optional<std::string>& dir) {
  if (!dir || dir->empty()) return std::nullopt;
  std::string out = "cd '";
  for (char c : *dir) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += "' 2>/dev/null; exec \"$SHELL\" -l";
  return out;
}

}  // namespace velmor::sshterm
