#pragma once
// Looking inside archives and unpacking them: zip, tar (plain, gzip, bzip2,
// xz) and single compressed files, locally or, by a shell script run over
// SSH, on an SFTP server. Every function throws velmor::Error with the text
// the interface shows.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/dispatcher.hpp"
#include "place/place.hpp"

namespace velmor::archive {

inline constexpr const char* kNonPrisEnCharge = "Format d'archive non pris en charge";
inline constexpr const char* kFtpSurPlace =
    "Le FTP ne permet pas de lancer de commande sur le serveur : décompresser sur cet ordinateur";
inline constexpr const char* kServeurImpossible = "Décompression sur le serveur impossible";

enum class Kind { Zip, Tar, Single };
enum class Compression { None, Gzip, Bzip2, Xz };

struct Format {
  Kind kind;
  Compression compression;
  std::string base;  // the name without its recognised suffix
};

struct ArchiveEntry {
  std::string name;
  bool is_dir = false;
  uint64_t size = 0;
  std::optional<uint64_t> packed;
  std::string modified;  // "YYYY-MM-DD HH:MM" or ""
};
VELMOR_JSON_RECORD_OUT(ArchiveEntry, name, is_dir, size, packed, modified)
// The same JSON as to_json of the list, written directly (long listings).
std::string json_text(const std::vector<ArchiveEntry>& list);

// From the name's suffix (case ignored); nothing when none is recognised.
std::optional<Format> format(const std::string& name);

// "YYYY-MM-DD HH:MM" of an MS-DOS date and time (date in the high 16 bits),
// "" when it is not a valid date.
std::string dos_date_text(uint32_t dos);
// The same for seconds since 1970, in UTC.
std::string unix_date_text(int64_t seconds);

// The members of a local archive, in archive order.
std::vector<ArchiveEntry> entries(const std::string& file, const Format& f);

// Unpacks `file` (whose user-visible name `name` decides the format) into a
// private temporary folder inside `destination`, then moves the one top entry
// (or the folder itself, named after the archive) to the first free name.
// Nothing is ever written outside the destination. Answers the new path.
std::string extract(const std::string& file, const std::string& name, const std::string& destination);

// The first free name for `name` in `dir`: name, "stem 2.ext", "stem 3.ext"...
std::string free_name(const std::string& dir, const std::string& name);

// The shell script that unpacks `remote_path` beside itself on a server;
// the last line of a success starts with "VELMOR-OK:" and the new name.
std::string remote_script(const std::string& remote_path);
// POSIX single quoting.
std::string shell_quote(const std::string& s);
// The answer of a server extraction from the script's output.
std::string remote_result(const std::string& remote_path, const std::string& output);

void register_commands(Dispatcher& d, std::shared_ptr<sftp::Sftps> sftps, std::shared_ptr<ftp::Ftps> ftps);

}  // namespace velmor::archive
