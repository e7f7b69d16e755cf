#pragma once
// A private OpenSSH server on 127.0.0.1 (tests/fixtures/sshd.sh) for the test
// executables that work over SFTP, and the client profile that reaches it.
#include <string>

#include "core/json.hpp"
#include "support.hpp"

namespace velmor::test {

int free_port();
std::string quote(const std::string& s);  // for sh()

struct SshdServer {
  TempDir dir;
  int port = 0;
  std::string user;
  std::string pass;

  // Starts the server (creating `user` with `pass` if missing); throws.
  void start(const std::string& user, const std::string& pass);
  void stop();
  // The private key the server accepts for `user` and root.
  std::string client_key() const { return dir / "client_ed25519"; }
  // A client profile (clients.json record) for this server, authenticated by key.
  Json profile(const std::string& id, const std::string& name = "Test server") const;
};

// Writes clients.json under XDG_CONFIG_HOME as the application reads it.
void write_clients(const std::string& config_home, const Json& list);

}  // namespace velmor::test
