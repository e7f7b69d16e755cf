#pragma once
// The SSH key store: private keys in the credential store, their index in cles.json.
#include <libssh/libssh.h>

#include <memory>
#include <string>
#include <type_traits>

namespace velmor::cles {

using Key = std::shared_ptr<std::remove_pointer_t<ssh_key>>;

// The decoded private key stored under "cle:" + id, or null when it is missing
// or does not decode (no error is reported).
Key load(const std::string& id);

}  // namespace velmor::cles
