#pragma once
// The texts of SFTP status codes: for a server's status that carries no
// message, and for libssh's last SFTP error (the same numbers).
#include <cstdint>

namespace velmor::sftp {

// Null for a code with no text of its own.
inline const char* fx_status_text(uint32_t code) {
  switch (code) {
    case 1: return "End of file";
    case 2: return "No such file";
    case 3: return "Permission denied";
    case 4: return "Failure";
    case 5: return "Bad message";
    case 6: return "No connection";
    case 7: return "Connection lost";
    case 8: return "Operation unsupported";
    default: return nullptr;
  }
}

}  // namespace velmor::sftp
