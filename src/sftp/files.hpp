#pragma once
// File operations over a connection's SFTP session: listing, reading (whole,
// by window, raw), writing with conflict detection, creating, renaming,
// information, recursive deletion and walks.
//
// The functions taking a Conn are single attempts; the ones taking the
// registry and a connection number run them through the connection wrapper.
// Every failure throws velmor::Error with the text the interface shows.
#include <libssh/sftp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.hpp"
#include "fs/codec.hpp"
#include "sftp/conn.hpp"
#include "sftp/state.hpp"
#include "transfert/item.hpp"

namespace velmor::sftp {

inline constexpr uint64_t kWindow = 1048576;        // read_part window
inline constexpr uint64_t kPreviewLimit = 104857600;  // sftp_read_bytes
inline constexpr uint64_t kNoLimit = UINT64_MAX;

// ---- attributes and names
// The file type is the whole type field of the permissions: a socket or a
// block device is neither a folder nor a link. No permissions: a plain file.
bool is_dir(const sftp_attributes_struct& a);
bool is_link(const sftp_attributes_struct& a);
// Whether a name sent by the server may be joined to its folder: never empty,
// ".", "..", nor holding "/" or NUL.
bool safe_name(std::string_view name);

// ---- single attempts on a live connection
std::vector<fs::Entry> list(Conn& c, const std::string& path);
fs::FileContent read_text(Conn& c, const std::string& path);
fs::Extrait read_part(Conn& c, const std::string& path, bool fin);
// The file's bytes, at most `limit` of them (callers pass their limit plus
// one so that a file grown since its size was asked is still caught).
std::string read_all(Conn& c, const std::string& path, uint64_t limit, uint64_t size_hint = 0);
// The size STAT reports (links followed), 0 when none.
uint64_t size_of(Conn& c, const std::string& path);
// Modification time in ms (links followed), 0 when the server sends none.
uint64_t mtime(Conn& c, const std::string& path);
// Opens with write|create|truncate, writes every byte, closes.
void ecrire(Conn& c, const std::string& path, const std::string& bytes);
uint64_t write_attempt(Conn& c, const std::string& path, const std::string& bytes,
                       std::optional<uint64_t> expected_mtime);
void create_file(Conn& c, const std::string& path);
void create_dir(Conn& c, const std::string& path);
void rename_path(Conn& c, const std::string& from, const std::string& to);
fs::FileInfo info(Conn& c, const std::string& path);
// Removes a file, a link (never what it points to) or a folder with
// everything below it.
void delete_path(Conn& c, const std::string& path);

// One listing step of a walk: the entries to copy, sorted by path.
struct WalkEntry {
  std::string path;
  bool is_dir = false;
  uint64_t size = 0;
};
std::vector<WalkEntry> walk_step(Conn& c, const std::string& folder);

// ---- through the connection wrapper
std::vector<fs::Entry> sftp_list(App& app, Sftps& s, uint32_t conn, const std::string& path);
fs::FileContent sftp_read(App& app, Sftps& s, uint32_t conn, const std::string& path);
fs::Extrait sftp_read_part(App& app, Sftps& s, uint32_t conn, const std::string& path, bool fin);
std::string sftp_read_bytes(App& app, Sftps& s, uint32_t conn, const std::string& path);
// The whole file with no limit (local copies, previews).
std::string bytes(App& app, Sftps& s, uint32_t conn, const std::string& path);
uint64_t sftp_write(App& app, Sftps& s, uint32_t conn, const std::string& path, std::string content,
                    const std::string& encoding, std::optional<uint64_t> expected_mtime);
void sftp_create_file(App& app, Sftps& s, uint32_t conn, const std::string& path);
void sftp_create_dir(App& app, Sftps& s, uint32_t conn, const std::string& path);
void sftp_rename(App& app, Sftps& s, uint32_t conn, const std::string& from, const std::string& to);
void sftp_delete(App& app, Sftps& s, uint32_t conn, const std::string& path);
fs::FileInfo info(App& app, Sftps& s, uint32_t conn, const std::string& path);
// What a download of `path` has to copy, folders before their contents; links
// and ".DS_Store" are left out. Each request is its own wrapper call.
std::vector<transfert::Item> walk(App& app, Sftps& s, uint32_t conn, const std::string& path, bool is_dir);

}  // namespace velmor::sftp
