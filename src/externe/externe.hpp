#pragma once
// What works the same on every place (local, SFTP, FTP): file information,
// opening a file in another application, the applications able to open it,
// and the two helpers the archives and previews share: `target` (location
// arguments to a place) and `local_copy` (a local path holding a file's bytes).
// Every function throws velmor::Error with the text the interface shows.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/dispatcher.hpp"
#include "fs/codec.hpp"
#include "sftp/state.hpp"

namespace velmor::externe {

inline constexpr const char* kEmplacementInconnu = "Emplacement inconnu";
inline constexpr const char* kConnexionFermee = "Connexion fermée";
inline constexpr const char* kOuvertureEchouee = "L'ouverture a échoué.";
inline constexpr const char* kCheminInvalide = "Chemin invalide";

struct Target {
  enum class Kind { Local, Sftp, Ftp } kind = Kind::Local;
  uint32_t conn = 0;
  // "local", "sftp:N" or "ftp:N".
  std::string backend() const;
  bool operator==(const Target&) const = default;
};

struct AppChoice {
  std::string name;
  std::string path;
  bool is_default = false;
};
void to_json(Json& j, const AppChoice& a);

// "local" (conn ignored), "sftp" or "ftp" with a connection number; anything
// else, compared exactly, is "Emplacement inconnu".
Target target(const std::string& protocol, std::optional<uint32_t> conn);

// The label's folder name: letters, digits, "-" and "." kept, every other
// character "_". A name that would climb or vanish ("", ".", "..") becomes
// underscores.
std::string label_folder(const std::string& label);

// Where the copy of `remote` for `label` lives, under cache/ouverts/<label>.
// The remote path is normalised ("." and empty parts dropped); a ".." part,
// NUL or nothing left gives "Chemin invalide".
std::string copy_path(const std::string& label, const std::string& remote);

// How FTP places are reached once an FTP registry exists: information of a
// path, and a whole file streamed into a local file. Unset, every FTP
// connection counts as closed.
struct FtpOps {
  std::function<fs::FileInfo(App&, uint32_t conn, const std::string& path)> info;
  std::function<void(App&, uint32_t conn, const std::string& remote, const std::string& local)> fetch;
};
void set_ftp_ops(FtpOps ops);

// The path itself for a local file; for a remote one, a fresh copy in the
// cache (streamed into a temporary file renamed over the previous copy).
std::string local_copy(App& app, sftp::Sftps& sftps, const Target& t, const std::string& label,
                       const std::string& path);

fs::FileInfo file_info(App& app, sftp::Sftps& sftps, const Target& t, const std::string& path);

// Opens the file with the application at `app_path` (a .desktop file or a
// program), else with the default application for its type. Does not wait
// for the application.
void lancer(const std::string& path, const std::optional<std::string>& app_path);

// Applications registered for the file's type, the default one first. For a
// remote file a probe file types/exemple.{ext} is made in the cache.
std::vector<AppChoice> apps_for(const std::string& path, bool remote);

std::string open_external(App& app, sftp::Sftps& sftps, const Target& t, const std::string& label,
                          const std::string& path, const std::optional<std::string>& app_path);

void register_commands(Dispatcher& d, std::shared_ptr<sftp::Sftps> sftps);

}  // namespace velmor::externe
