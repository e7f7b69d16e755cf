#pragma once
// Site import from other programs' files (FileZilla's site manager, Nova's
// server and project lists, the OpenSSH client configuration, our own
// exported list) and export of the client list.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clients/clients.hpp"
#include "core/json.hpp"

namespace velmor {
class Dispatcher;
}

namespace velmor::import {

// Import files are read whole into memory: anything larger is refused.
inline constexpr uint64_t kMaxImportBytes = 16ull << 20;

// What one file yields: clients in the order met, and (client id, password)
// pairs (only FileZilla files carry passwords).
struct Found {
  std::vector<clients::Client> clients;
  std::vector<std::pair<std::string, std::string>> passwords;
};

struct Source {
  std::string label;
  std::string path;
  uint64_t count = 0;
};
VELMOR_JSON_RECORD_OUT(Source, label, path, count)

struct ImportResult {
  uint64_t imported = 0;
  std::vector<clients::Client> clients;
};
VELMOR_JSON_RECORD_OUT(ImportResult, imported, clients)

// Reads an import file and tells its format from its content. Throws Error
// with the display text (I/O, size cap, reader errors, unknown format).
Found read_file(const std::string& path);
// The same on bytes already in memory.
Found read_bytes(std::string_view bytes);

// FileZilla's RemoteDir encoding ("1 0 4 home 5 alice") as a path.
std::string filezilla_dir(std::string_view text);

// The candidate files of other programs found under the home folder, with the
// number of clients each yields; never fails.
std::vector<Source> import_sources();
// Reads a file, stores its passwords and merges its clients into the list.
// Nothing is written when the file cannot be used. Throws Error.
ImportResult import_file(const std::string& path);
// Writes the client list (never passwords) to `path`; the number written. Throws Error.
uint64_t clients_export(const std::string& path);

void register_commands(Dispatcher& d);

}  // namespace velmor::import
