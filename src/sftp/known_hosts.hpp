#pragma once
// Trust on first use against the user's ~/.ssh/known_hosts.
#include <libssh/libssh.h>

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

namespace velmor::sftp {

struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyFree>;

enum class HostVerdict {
  Known,    // the file holds this key for this host: accept
  Learned,  // no key of this algorithm for this host: appended (or tried to), accept
  Changed,  // a recorded key of the same algorithm differs: refuse
  Revoked,  // the key is marked @revoked for this host: refuse
  Failed,   // the file cannot be read or parsed, or no home folder: refuse
};

struct HostCheck {
  HostVerdict verdict;
  std::string text;  // why it was refused (empty when accepted)
  bool accepted() const { return verdict == HostVerdict::Known || verdict == HostVerdict::Learned; }
};

// Checks (host, port, key) against "{home}/.ssh/known_hosts", appending the key
// when the host has none of its algorithm. Certificates are accepted unchecked.
HostCheck check_host_key(const std::string& home, const std::string& host, uint16_t port, ssh_key key);

// The name a host's keys are recorded under: host, or "[host]:port" off port 22.
std::string known_hosts_name(const std::string& host, uint16_t port);

}  // namespace velmor::sftp
