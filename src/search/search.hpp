#pragma once
// The search over one target (local folder, SFTP server, FTP mirror) and the
// interface's command `search_files`.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/dispatcher.hpp"
#include "place/place.hpp"
#include "search/hit.hpp"

namespace velmor::search {

inline constexpr size_t kPanelLimit = 1000;
inline constexpr const char* kEmplacementInconnu = "Emplacement de recherche inconnu";

std::vector<Hit> search_tour(const place::Places& p, const place::Target& t, const std::string& root,
                             const std::string& pattern, bool regex, size_t limit, std::optional<uint64_t> generation);

// "local" (conn ignored), "sftp" or "ftp" with a number; else
// Error(kEmplacementInconnu).
place::Target target_of(const std::string& protocol, std::optional<uint32_t> conn);

void register_commands(Dispatcher& d, std::shared_ptr<sftp::Sftps> sftps, std::shared_ptr<ftp::Ftps> ftps);

}  // namespace velmor::search
