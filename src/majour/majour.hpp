#pragma once
// The update check: one HTTPS GET of the published-versions document, and the
// decision whether the Linux version there is newer than ours.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dispatcher.hpp"

namespace velmor::majour {

inline constexpr const char* kHost = "www.tolvrik.ch";
inline constexpr const char* kPath = "/telechargements/velmor/version.json";
inline constexpr const char* kDefaultPage = "https://www.tolvrik.ch/velmor/";
inline constexpr size_t kCap = 65536;  // the whole response, headers included

// Where the check goes. Tests point it at a local server with its own CA.
struct Cible {
  std::string host = kHost;
  uint16_t port = 443;
  std::string ca_file;     // empty: the system's trusted roots
  int timeout_ms = 10000;  // connect, read and write, each
};

// The body of a 200 answer; throws Error with the failing layer's text.
std::string lire(const Cible& cible, const std::string& path, const std::string& user_agent);

struct Nouvelle {
  std::string version;
  std::string page;
};
VELMOR_JSON_RECORD_OUT(Nouvelle, version, page)

// Null when nothing newer is published for the platform ("linux", "windows",
// "macos"); throws Error when the document cannot be read.
std::optional<Nouvelle> choisir(const std::string& body, const std::string& current, const std::string& platform);

// A version as numbers; nothing when any part is not an unsigned 32-bit number.
std::optional<std::vector<uint32_t>> numbers(std::string_view version);
bool plus_recente(std::string_view published, std::string_view current);

// The whole check against one target.
std::optional<Nouvelle> verifier(const Cible& cible);

void register_commands(Dispatcher& d);

}  // namespace velmor::majour
