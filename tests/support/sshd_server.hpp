#pragma once
// A private OpenSSH server on 127.0.0.1 (tests/fixtures/sshd.sh) for the test
// executables that work over SSH, and the client profile that reaches it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "support.hpp"

namespace velmor::test {

std::string quote(const std::string& s);  // for sh()

struct SshdServer {
  TempDir dir;
  int port = 0;  // chosen by the fixture at the first start, kept by restarts
  std::string user;
  std::string pass;
  int kbd_port = 0;  // the keyboard-interactive server, once started
  std::string env;   // settings for sshd.sh ("SSHD_MAX_SESSIONS=1 ...")

  SshdServer() = default;
  SshdServer(std::string u, std::string p) : user(std::move(u)), pass(std::move(p)) {}

  // Starts the server (creating `user` with `pass` if missing); throws.
  void start(const std::string& user, const std::string& pass);
  void start();  // again, same user and port
  // Ends the listener and the server processes of connections to it.
  void stop();

  std::string path(const std::string& name) const { return dir / name; }
  // The private key the server accepts for `user` and root.
  std::string client_key() const { return dir / "client_ed25519"; }
  // Lets the key of `pubfile` log in as `user`.
  void authorize(const std::string& pubfile) const;
  // Server processes holding connections to this server (from one client
  // port only, when given).
  std::vector<int> pids_on_port(int client_port = 0) const;
  // A second server on the same host key and user that offers only
  // keyboard-interactive login through PAM; its port, 0 when PAM cannot run
  // here. stop() ends it too.
  int start_kbd();

  // A client profile (clients.json record) for this server, authenticated by key.
  Json profile(const std::string& id, const std::string& name = "Test server") const;
};

// One server for a whole test executable:
//   auto* const env = ::testing::AddGlobalTestEnvironment(new test::SshdEnvironment(kUser, kPass));
// and test::SshdEnvironment::server() in the tests. Subclasses add their own
// set-up after SshdEnvironment::SetUp().
class SshdEnvironment : public ::testing::Environment {
 public:
  SshdEnvironment(std::string user, std::string pass) : user_(std::move(user)), pass_(std::move(pass)) {}
  void SetUp() override;  // SIGPIPE ignored, the server started
  void TearDown() override;
  static SshdServer& server();

 private:
  std::string user_, pass_;
};

// A loopback port bound and never listening, held for the object's life:
// connections to it are refused, and no one else can take it meanwhile.
class RefusedPort {
 public:
  RefusedPort();
  ~RefusedPort();
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Writes clients.json under XDG_CONFIG_HOME as the application reads it.
void write_clients(const std::string& config_home, const Json& list);

}  // namespace velmor::test
