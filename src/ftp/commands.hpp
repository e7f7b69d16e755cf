#pragma once
// ftp_connect and ftp_disconnect.
#include <cstdint>
#include <optional>
#include <string>

#include "core/dispatcher.hpp"
#include "core/json.hpp"
#include "ftp/conn.hpp"

namespace velmor::ftp {

struct Connected {
  uint32_t conn = 0;
  std::string root;  // where the interface starts browsing
  std::string tls;   // "verifie", "sans-verif" or "aucun"
};
VELMOR_JSON_RECORD_OUT(Connected, conn, root, tls)

// Opens a connection for a client profile and registers it. A profile
// without a recorded TLS mode tries "verifie" first and falls back to plain
// FTP only when the server refuses TLS; the mode that worked is recorded, and
// so is a typed password the server accepted. Throws Error with the answer
// the clients panel acts on ("MOT_DE_PASSE", "MOT_DE_PASSE_REFUSE",
// "CERTIFICAT:..."), or a text for the user.
Connected ftp_connect(Ftps& ftps, const std::string& client_id, const std::optional<std::string>& password);

// Removes the connection and says QUIT once the operation running on it has
// finished. Unknown numbers are ignored.
void ftp_disconnect(Ftps& ftps, uint32_t conn);

void register_commands(Dispatcher& d, std::shared_ptr<Ftps> ftps);

}  // namespace velmor::ftp
