#pragma once
// What works the same on every place (local, SFTP, FTP): file information,
// opening a file in another application, the applications able to open it,
// and the helper the archives and previews share: `local_copy` (a local path
// holding a file's bytes).
// Every function throws velmor::Error with the text the interface shows.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/dispatcher.hpp"
#include "fs/codec.hpp"
#include "place/place.hpp"

namespace velmor::externe {

using place::kEmplacementInconnu;
inline constexpr const char* kConnexionFermee = "Connexion fermée";
inline constexpr const char* kOuvertureEchouee = "L'ouverture a échoué.";
inline constexpr const char* kCheminInvalide = "Chemin invalide";

struct AppChoice {
  std::string name;
  std::string path;
  bool is_default = false;
};
void to_json(Json& j, const AppChoice& a);

// The label's folder name: letters, digits, "-" and "." kept, every other
// character "_". A name that would climb or vanish ("", ".", "..") becomes
// underscores.
std::string label_folder(const std::string& label);

// Where the copy of `remote` for `label` lives, under cache/ouverts/<label>.
// The remote path is normalised ("." and empty parts dropped); a ".." part,
// NUL or nothing left gives "Chemin invalide".
std::string copy_path(const std::string& label, const std::string& remote);

// The path itself for a local file; for a remote one, a fresh copy in the
// cache (streamed into a temporary file renamed over the previous copy).
std::string local_copy(const place::Places& p, const place::Target& t, const std::string& label,
                       const std::string& path);

// Opens the file with the application at `app_path` (a .desktop file or a
// program), else with the default application for its type. Does not wait
// for the application.
void lancer(const std::string& path, const std::optional<std::string>& app_path);

// Applications registered for the file's type, the default one first. For a
// remote file a probe file types/exemple.{ext} is made in the cache.
std::vector<AppChoice> apps_for(const std::string& path, bool remote);

std::string open_external(const place::Places& p, const place::Target& t, const std::string& label,
                          const std::string& path, const std::optional<std::string>& app_path);

void register_commands(Dispatcher& d, std::shared_ptr<sftp::Sftps> sftps, std::shared_ptr<ftp::Ftps> ftps);

}  // namespace velmor::externe
