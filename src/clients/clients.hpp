#pragma once
// Client profiles (clients.json) and their passwords in the credential store.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace velmor::clients {

struct Client {
  std::string id;
  std::string name;
  std::string group;
  std::string protocol;  // "", "sftp" or "ftp"
  std::string host;
  uint16_t port = 0;
  std::string user;
  std::string path;                     // remote start folder, may be empty
  std::optional<std::string> key_file;  // a path, or "trousseau:" + key id
  std::string local_path;
  std::string source;
  std::string ftp_tls;
};

void to_json(Json& j, const Client& c);
void from_json(const Json& j, Client& c);

// The profiles of clients.json in file order; a missing file is an empty list.
// Throws Error with the display text when the file cannot be read or parsed.
std::vector<Client> load();

// The stored password of a client, or nothing (never fails).
std::optional<std::string> password_get(const std::string& client_id);
// Stores a password; throws Error with the credential store's text.
void password_set(const std::string& client_id, const std::string& password);

// HOME, else USERPROFILE, else "".
std::string home_string();

}  // namespace velmor::clients
