#pragma once
// Client profiles (clients.json) and their passwords in the credential store.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace velmor {
class Dispatcher;
}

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

VELMOR_JSON_RECORD_OUT(Client, id, name, group, protocol, host, port, user, path, key_file, local_path, source, ftp_tls)
void from_json(const Json& j, Client& c);

// The profiles of clients.json in file order; a missing file is an empty list.
// Throws Error with the display text when the file cannot be read or parsed.
std::vector<Client> load();

// The stored password of a client, or nothing (never fails).
std::optional<std::string> password_get(const std::string& client_id);
// Stores a password; throws Error with the credential store's text.
void password_set(const std::string& client_id, const std::string& password);

// --- the list and its file ---

// Strict reading of a client list (clients.json, an import): a repeated key,
// a null, a missing id/name/port or a port outside 0-65535 makes it unreadable.
// Throws Error with the reader's message.
std::vector<Client> parse_list(const std::string& text);
// The pretty form: two-space indent, "[]" when empty, no final line end.
std::string dump_list(const std::vector<Client>& list);

// Writes the list whole (safely: temporary file, fsync, rename).
void save(const std::vector<Client>& list);
// Stable sort by lower-cased group, then lower-cased name.
void sort(std::vector<Client>& list);
// The lock every load-modify-save of clients.json holds.
std::mutex& list_lock();

// Records the FTP encryption mode of one client (no change for an unknown id).
void set_ftp_tls(const std::string& client_id, const std::string& mode);
// Merges imported records: returns their count and the saved, sorted list.
std::pair<size_t, std::vector<Client>> merge(const std::vector<Client>& imported);
// Takes over the earlier application's configuration files (start-up).
void migrate_config();

// --- commands ---
std::vector<Client> client_save(Client client, const std::optional<std::string>& password);
std::vector<Client> client_delete(const std::string& client_id);
void client_set_ftp_tls(const std::string& client_id, const std::string& mode);
void client_forget_password(const std::string& client_id);
bool client_has_password(const std::string& client_id);

// Ids with this prefix name key-store secrets, never clients.
inline constexpr const char* kKeyAccountPrefix = "cle:";
bool reserved_id(const std::string& client_id);

void register_commands(Dispatcher& d);

}  // namespace velmor::clients
