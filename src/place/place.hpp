#pragma once
// A place: this computer, an SFTP connection or an FTP connection. Its id
// ("local", "sftp:3", "ftp:3") names it to the interface; one table of file
// operations (ops) reaches it, with a local, an SFTP and an FTP
// implementation that call the protocols' own functions, so their rules
// (replacing a file, conflicts, links) hold unchanged.
// A Target holds a connection number, never a connection: each call looks the
// number up again, so a closed one answers "Connexion fermée". Errors are the
// backend's own texts, passed on unchanged (velmor::Error).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "copie/item.hpp"
#include "core/app.hpp"
#include "fs/codec.hpp"

namespace velmor::sftp {
struct Sftps;
}
namespace velmor::ftp {
struct Ftps;
}

namespace velmor::place {

inline constexpr const char* kEmplacementInconnu = "Emplacement inconnu";

struct Target {
  enum class Kind { Local, Sftp, Ftp };
  Kind kind = Kind::Local;
  uint32_t conn = 0;  // in Sftps or Ftps; unused for Local

  static Target local() { return {Kind::Local, 0}; }
  static Target sftp(uint32_t n) { return {Kind::Sftp, n}; }
  static Target ftp(uint32_t n) { return {Kind::Ftp, n}; }
  bool operator==(const Target&) const = default;
};

// "local", "sftp:12", "ftp:3".
std::string id(const Target& t);
// The inverse of id ("sftp:+3" is "sftp:3"); nothing for anything else.
std::optional<Target> parse_id(const std::string& text);
// A command's location arguments: "local" (conn ignored), or "sftp" or "ftp"
// with a connection number; nothing for anything else (compared exactly).
// Callers answer the failure with their own text.
std::optional<Target> from_args(const std::string& protocol, std::optional<uint32_t> conn);
// The same, failing with Error(kEmplacementInconnu).
Target target(const std::string& protocol, std::optional<uint32_t> conn);

// What the operations reach places through: the connection registries.
struct Places {
  App& app;
  sftp::Sftps& sftps;
  ftp::Ftps& ftps;
};

// One place's operations; `conn` is the target's number.
struct Ops {
  std::vector<fs::Entry> (*list)(const Places&, uint32_t conn, const std::string& path);
  fs::FileInfo (*stat)(const Places&, uint32_t conn, const std::string& path);
  // The whole file as text (fs::read_file's rules: encoding, binary refused).
  fs::FileContent (*read)(const Places&, uint32_t conn, const std::string& path);
  // [offset, offset + length) of a file, shorter at its end.
  std::string (*read_range)(const Places&, uint32_t conn, const std::string& path, uint64_t offset, uint64_t length);
  // A save with conflict detection ("CONFLIT" when expected_mtime is given
  // and differs); answers the new modification time in ms.
  uint64_t (*write)(const Places&, uint32_t conn, const std::string& path, std::string content,
                    const std::string& encoding, std::optional<uint64_t> expected_mtime);
  void (*create_file)(const Places&, uint32_t conn, const std::string& path);
  void (*create_dir)(const Places&, uint32_t conn, const std::string& path);
  void (*rename)(const Places&, uint32_t conn, const std::string& from, const std::string& to);
  // Local: to the desktop trash; SFTP and FTP: removed with everything inside.
  void (*delete_path)(const Places&, uint32_t conn, const std::string& path);
  // What a copy of `path` holds, folders before their contents, destinations
  // empty. SFTP and FTP leave links and ".DS_Store" out; local follows links.
  std::vector<copie::Item> (*walk)(const Places&, uint32_t conn, const std::string& path, bool is_dir);
};

const Ops& ops(Target::Kind kind);

inline std::vector<fs::Entry> list(const Places& p, const Target& t, const std::string& path) {
  return ops(t.kind).list(p, t.conn, path);
}
inline fs::FileInfo stat(const Places& p, const Target& t, const std::string& path) {
  return ops(t.kind).stat(p, t.conn, path);
}
inline fs::FileContent read(const Places& p, const Target& t, const std::string& path) {
  return ops(t.kind).read(p, t.conn, path);
}
inline std::string read_range(const Places& p, const Target& t, const std::string& path, uint64_t offset,
                              uint64_t length) {
  return ops(t.kind).read_range(p, t.conn, path, offset, length);
}
inline uint64_t write(const Places& p, const Target& t, const std::string& path, std::string content,
                      const std::string& encoding, std::optional<uint64_t> expected_mtime) {
  return ops(t.kind).write(p, t.conn, path, std::move(content), encoding, expected_mtime);
}
inline void create_file(const Places& p, const Target& t, const std::string& path) {
  ops(t.kind).create_file(p, t.conn, path);
}
inline void create_dir(const Places& p, const Target& t, const std::string& path) {
  ops(t.kind).create_dir(p, t.conn, path);
}
inline void rename(const Places& p, const Target& t, const std::string& from, const std::string& to) {
  ops(t.kind).rename(p, t.conn, from, to);
}
inline void delete_path(const Places& p, const Target& t, const std::string& path) {
  ops(t.kind).delete_path(p, t.conn, path);
}
inline std::vector<copie::Item> walk(const Places& p, const Target& t, const std::string& path, bool is_dir) {
  return ops(t.kind).walk(p, t.conn, path, is_dir);
}

}  // namespace velmor::place
