#pragma once
// A small client of the SSH agent protocol: enough to tell "no agent",
// "an agent without keys" and "keys" apart before authenticating with it.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velmor::sftp::agent {

struct Identity {
  std::string blob;  // the public key in SSH wire form
  std::string type;  // its algorithm name, from the blob
  std::string comment;
  bool certificate() const;
};

// The identities of the agent at SSH_AUTH_SOCK, or nothing when the variable
// is unset, not valid text, or the agent cannot be reached in time. A failed
// listing answers an empty list.
std::optional<std::vector<Identity>> list(std::chrono::milliseconds limit);

}  // namespace velmor::sftp::agent
