#pragma once
// Where a client's files live, and the six file operations that work alike
// on every place: the MCP tools and the search reach files only through them.
// A Target holds a connection number, never a connection: each call looks the
// number up again, so a closed one answers "Connexion fermée". Errors are the
// backend's own texts, passed on unchanged (velmor::Error).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "fs/codec.hpp"
#include "ftp/conn.hpp"
#include "sftp/state.hpp"

namespace velmor::search {

struct Target {
  enum class Kind { Local, Sftp, Ftp };
  Kind kind = Kind::Local;
  uint32_t conn = 0;  // in Sftps or Ftps; unused for Local

  static Target local() { return {Kind::Local, 0}; }
  static Target sftp(uint32_t n) { return {Kind::Sftp, n}; }
  static Target ftp(uint32_t n) { return {Kind::Ftp, n}; }
};

// What the operations reach places through: the connection registries.
struct Places {
  App& app;
  sftp::Sftps& sftps;
  ftp::Ftps& ftps;
};

// "local", "sftp:12", "ftp:3".
std::string backend_id(const Target& t);

fs::FileContent read(const Places& p, const Target& t, const std::string& path);
uint64_t write(const Places& p, const Target& t, const std::string& path, std::string content,
               const std::string& encoding, std::optional<uint64_t> expected_mtime);
std::vector<fs::Entry> list(const Places& p, const Target& t, const std::string& path);
void create_dir(const Places& p, const Target& t, const std::string& path);
// Local: to the desktop trash; SFTP and FTP: removed with everything inside.
void delete_path(const Places& p, const Target& t, const std::string& path);
void rename(const Places& p, const Target& t, const std::string& from, const std::string& to);

}  // namespace velmor::search
