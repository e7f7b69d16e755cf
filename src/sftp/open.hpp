#pragma once
// Opening an SSH connection with its SFTP session for a client profile.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clients/clients.hpp"
#include "core/app.hpp"
#include "sftp/conn.hpp"

namespace velmor::sftp {

// What a connection is opened with, settled from the profile, the matching
// ~/.ssh/config entry and the environment.
struct Params {
  std::string host;
  uint16_t port = 22;
  std::string user;
  std::vector<std::string> keys;  // zero or one key reference
};
Params settle(const clients::Client& profile, const std::vector<clients::Client>& ssh_entries);

struct Opened {
  std::shared_ptr<Conn> conn;
  std::string root;                     // the remote start folder
  std::optional<std::string> password;  // the password the server accepted, if that step ran
};

// Reads the profile, connects (15 s), checks the host key, authenticates
// (20 s a step), opens SFTP and resolves the start folder (20 s).
// Throws Error with the text for the user; nothing stays open then.
Opened open_session(App& app, const std::string& client_id, std::optional<std::string> password);

// The steps of the authentication chain, on a connected session.
enum class AgentOutcome { Accepted, Refused, NoAgent };
bool try_key_files(Conn& c, const std::string& user, const std::vector<std::string>& refs);
AgentOutcome try_agent(Conn& c, const std::string& user);
bool try_password(Conn& c, const std::string& user, const std::string& password);

// The default identity files, in the order they are tried.
std::vector<std::string> default_identities();

}  // namespace velmor::sftp
