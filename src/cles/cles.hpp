#pragma once
// The SSH key store: private keys in the credential store, their index in cles.json.
#include <libssh/libssh.h>

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/json.hpp"

namespace velmor {
class Dispatcher;
}

namespace velmor::cles {

using Key = std::shared_ptr<std::remove_pointer_t<ssh_key>>;

// The decoded private key stored under "cle:" + id, or null when it is missing
// or does not decode (no error is reported).
Key load(const std::string& id);

// One entry of the index cles.json.
struct KeyInfo {
  std::string id;  // import time in ms, lower-case hex
  std::string name;
  std::string algo;         // "ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256", ...
  std::string fingerprint;  // "SHA256:..." as ssh-keygen -lf prints it
};
VELMOR_JSON_RECORD_OUT(KeyInfo, id, name, algo, fingerprint)
void from_json(const Json& j, KeyInfo& k);

// The index in file order (a missing file is empty). Throws Error.
std::vector<KeyInfo> list();
// Writes the index whole, safely. Throws Error.
void save(const std::vector<KeyInfo>& keys);
// The name of a new entry: the key's comment, else the file name, else "clé".
std::string default_name(const std::string& comment, const std::string& path);

// Commands. Throw Error with their texts ("PHRASE_SECRETE", ...).
KeyInfo ssh_key_import(const std::string& path, const std::optional<std::string>& passphrase);
std::string ssh_key_public(const std::string& id);
std::vector<KeyInfo> ssh_key_delete(const std::string& id);

void register_commands(Dispatcher& d);

}  // namespace velmor::cles
