#pragma once
// File operations over a connection's SFTP session: listing, reading (whole,
// by window, raw), writing with conflict detection, creating, renaming,
// information, recursive deletion and walks.
//
// The functions taking a Conn are single attempts; the ones taking the
// registry and a connection number run them through the connection wrapper.
// Every failure throws velmor::Error with the text the interface shows.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "copie/item.hpp"
#include "core/app.hpp"
#include "core/dispatcher.hpp"
#include "fs/codec.hpp"
#include "sftp/conn.hpp"
#include "sftp/engine.hpp"
#include "sftp/state.hpp"

namespace velmor::sftp {

inline constexpr uint64_t kWindow = 1048576;          // read_part window
inline constexpr uint64_t kPreviewLimit = 104857600;  // sftp_read_bytes
inline constexpr uint64_t kNoLimit = UINT64_MAX;

// ---- attributes and names
// The file type is the whole type field of the permissions: a socket or a
// block device is neither a folder nor a link. No permissions: a plain file.
bool is_dir(const Attrs& a);
bool is_link(const Attrs& a);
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
// The whole file, at most `limit` bytes (more answers "too big for a
// preview"), as a sealed memory file the connection's thread wrote the bytes
// into at their offsets: no buffer of ours, no copy on the way to the page.
// With `early`, the file is announced before the read and each part once in place.
Answer read_sealed(Conn& c, const std::string& path, uint64_t limit, Early* early = nullptr);
// The size STAT reports (links followed), 0 when none.
uint64_t size_of(Conn& c, const std::string& path);
// Modification time in ms (links followed), 0 when the server sends none.
uint64_t mtime(Conn& c, const std::string& path);
// A save, by the rule of replace.hpp: only the file's bytes change. A target
// the user may not write is refused first with the server's text. `touched`
// is shared by the attempts of one save: once set, the file's change is ours
// and is no conflict. A temporary file that could not be removed after a
// failure is named in `left`; one kept with the complete new bytes after a
// failed in-place copy in `kept` (removed again by a later attempt that
// succeeds, or named in `left` when that cannot be done at once or a newer
// copy replaces it).
uint64_t write_attempt(Conn& c, const std::string& path, const std::string& bytes,
                       std::optional<uint64_t> expected_mtime, bool& touched, std::vector<std::string>& left,
                       std::string& kept);
void create_file(Conn& c, const std::string& path);
void create_dir(Conn& c, const std::string& path);
void rename_path(Conn& c, const std::string& from, const std::string& to);
fs::FileInfo info(Conn& c, const std::string& path);
// Removes a file, a link (never what it points to) or a folder with
// everything below it.
void delete_path(Conn& c, const std::string& path);

// A tree listed breadth-first with many folders read at once: every entry
// below `root` (links and ".DS_Store" included, each with its own
// attributes), folders before their contents. Throws the first failure.
struct Found {
  std::string path;
  Attrs attrs;
  size_t depth = 0;  // 1 for the root's entries
};
std::vector<Found> tree(Conn& c, const std::string& root);

// ---- through the connection wrapper
std::vector<fs::Entry> sftp_list(App& app, Sftps& s, uint32_t conn, const std::string& path);
fs::FileContent sftp_read(App& app, Sftps& s, uint32_t conn, const std::string& path);
fs::Extrait sftp_read_part(App& app, Sftps& s, uint32_t conn, const std::string& path, bool fin);
// The file's bytes as a sealed memory file (the viewers' raw read).
Answer sftp_read_bytes(App& app, Sftps& s, uint32_t conn, const std::string& path, Early* early = nullptr);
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
// and ".DS_Store" are left out. The whole walk is one wrapper call.
std::vector<copie::Item> walk(App& app, Sftps& s, uint32_t conn, const std::string& path, bool is_dir);

}  // namespace velmor::sftp
