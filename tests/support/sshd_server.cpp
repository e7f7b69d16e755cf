#include "sshd_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <regex>
#include <set>
#include <stdexcept>

namespace velmor::test {

int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t l = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
  ::close(s);
  return ntohs(a.sin_port);
}

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

void SshdServer::start(const std::string& u, const std::string& p) {
  user = u;
  pass = p;
  port = free_port();
  std::string out;
  std::string script = std::string(VELMOR_SOURCE_DIR) + "/tests/fixtures/sshd.sh";
  int rc = sh(quote(script) + " " + quote(dir.path()) + " " + std::to_string(port) + " " + quote(user) + " " +
                  quote(pass),
              &out);
  if (rc != 0) throw std::runtime_error("sshd did not start: " + out);
}

void SshdServer::stop() {
  sh("kill $(cat " + quote(dir / "listener.pid") + ") 2>/dev/null");
  // Children serving connections outlive the listener: end those of this port.
  std::string out;
  sh("ss -tnpH state established '( sport = :" + std::to_string(port) + " )' 2>/dev/null", &out);
  std::set<int> pids;
  std::regex re("pid=(\\d+)");
  for (std::sregex_iterator it(out.begin(), out.end(), re), end; it != end; ++it) pids.insert(std::stoi((*it)[1]));
  for (int pid : pids) ::kill(pid, SIGKILL);
}

Json SshdServer::profile(const std::string& id, const std::string& name) const {
  Json c = Json::object();
  c["id"] = id;
  c["name"] = name;
  c["group"] = "";
  c["protocol"] = "sftp";
  c["host"] = "127.0.0.1";
  c["port"] = port;
  c["user"] = user;
  c["path"] = "";
  c["key_file"] = client_key();
  c["local_path"] = "";
  c["source"] = "";
  c["ftp_tls"] = "";
  return c;
}

void write_clients(const std::string& config_home, const Json& list) {
  sh("mkdir -p " + quote(config_home + "/ch.tolvrik.velmor"));
  write_file(config_home + "/ch.tolvrik.velmor/clients.json", list.dump(2));
}

}  // namespace velmor::test
