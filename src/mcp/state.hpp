#pragma once
// The MCP server's shared state: the session table (bearer token → what the
// assistant may reach) and the port the server listens on. Created once by the
// composition root; sessions are only ever added.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ftp/conn.hpp"
#include "place/place.hpp"
#include "search/search.hpp"
#include "sftp/state.hpp"

namespace velmor::mcp {

// One assistant's view: the remote folder it works in, the client's label and
// where the files live (always an SFTP or FTP connection number).
struct Session {
  std::string root;
  std::string name;
  place::Target target;
};

// The content search over a target (root folder, pattern, regex flag, most
// hits wanted); throws velmor::Error with the search's own text. The search
// module's own, never cancelled by a newer panel search.
using Search =
    std::function<std::vector<search::Hit>(const place::Places&, const place::Target&, const std::string& root,
                                           const std::string& pattern, bool regex, size_t limit)>;

struct Mcp {
  Mcp(std::shared_ptr<sftp::Sftps> s, std::shared_ptr<ftp::Ftps> f) : sftps(std::move(s)), ftps(std::move(f)) {}

  std::mutex sessions_m;
  std::map<std::string, Session> sessions;  // token (48 lower-case hex) → session

  std::mutex port_m;
  uint16_t port = 0;  // 0 until the server listens

  std::shared_ptr<sftp::Sftps> sftps;
  std::shared_ptr<ftp::Ftps> ftps;
  Search search = [](const place::Places& p, const place::Target& t, const std::string& root,
                     const std::string& pattern, bool regex,
                     size_t limit) { return search::search_tour(p, t, root, pattern, regex, limit, std::nullopt); };

  void add_session(const std::string& token, Session s) {
    std::lock_guard l(sessions_m);
    sessions[token] = std::move(s);
  }
  uint16_t listening_port() {
    std::lock_guard l(port_m);
    return port;
  }
};

}  // namespace velmor::mcp
