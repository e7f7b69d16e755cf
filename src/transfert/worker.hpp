#pragma once
// The transfer worker: plans a transfer, publishes its totals, then makes
// every folder and copies every file of the plan in order. The first failure
// ends it; what was copied before stays. It never sets a final state.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "place/place.hpp"
#include "transfert/transfert.hpp"

namespace velmor::transfert {

// Nothing on success, else the one error text ("Transfert annulé" when
// cancelled, "Protocole inconnu" for a protocol other than "sftp" or "ftp").
// Blocks the calling thread.
std::optional<std::string> run(const place::Places& places, const Prog& prog, Cell& cell, const std::string& protocol,
                               uint32_t conn, bool upload, const std::vector<Source>& sources,
                               const std::string& target);

// Creates a local folder with every missing parent (0777 before the umask);
// an existing folder is no failure. Throws Error with the system's text.
void make_local_dirs(const std::string& path);

}  // namespace velmor::transfert
