#pragma once
// The text codec every reader and writer goes through (local disk, SFTP, FTP,
// MCP tools) and the records every file backend answers with.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dispatcher.hpp"
#include "core/json.hpp"

namespace velmor::fs {

inline constexpr uint64_t kEditorLimit = 20971520;  // largest text read whole
inline constexpr size_t kBinaryProbe = 8000;        // leading bytes searched for a NUL
inline constexpr const char* kBinaire = "Fichier binaire : ouverture refusée.";

// One listing row.
struct Entry {
  std::string name;
  std::string path;
  bool is_dir = false;

  // Stable: folders first, then names by their full Unicode lower-case form
  // compared as UTF-8 bytes; equal forms keep the listing's order.
  static void sort(std::vector<Entry>& list);
};

// A whole text file.
struct FileContent {
  std::string content;
  std::string encoding;  // "utf-8" or "latin-1"
  uint64_t mtime = 0;    // ms since the epoch: the conflict token of the next save
};

// A read-only window (at most 1 MiB) from the start or the end of a large file.
struct Extrait {
  std::string content;
  std::string encoding;
  std::optional<uint64_t> size;  // the whole file's size, when known
  bool fin = false;              // taken from the end
};

// The facts of one file or folder.
struct FileInfo {
  bool is_dir = false;
  std::optional<uint64_t> size;
  std::optional<uint64_t> modified;
  std::optional<uint64_t> created;
  std::optional<std::string> mode;
  std::optional<std::string> owner;
  std::optional<uint64_t> items;
};

VELMOR_JSON_RECORD(Entry, name, path, is_dir)
VELMOR_JSON_RECORD(FileContent, content, encoding, mtime)
VELMOR_JSON_RECORD(Extrait, content, encoding, size, fin)
VELMOR_JSON_RECORD(FileInfo, is_dir, size, modified, created, mode, owner, items)

// Bytes to text: more than 20 MiB gives "TROP_GROS:" (no size), a NUL among
// the first 8000 bytes the binary refusal, valid UTF-8 is kept as is
// ("utf-8", no copy), anything else is read as Latin-1. Throws velmor::Error.
FileContent decode_text(std::string bytes, uint64_t mtime);

// Text to bytes: "latin-1" (exactly) gives one byte per character and refuses
// a character above U+00FF; any other name gives the UTF-8 bytes.
// Throws velmor::Error("« c » n'existe pas en Latin-1.").
std::string encode_text(std::string text, std::string_view encoding);

// Cuts a window that does not cover its whole file to whole lines: taken from
// the end, it loses its first partial line, else its last. Only the line feed
// counts; a window without one is kept as it is.
void cut_to_lines(std::string& window, bool from_end);

// "TROP_GROS:" followed by the size, or alone.
std::string trop_gros(std::optional<uint64_t> size);

// "rw-r--r-- (644)" from permission bits (file type bits ignored).
std::string mode_text(uint32_t mode);

// The same JSON text as Json(x).dump() for valid UTF-8 strings, written
// directly: listings of 100,000 entries and 20 MiB texts would otherwise spend
// most of their time building and walking a JSON tree.
std::string json_text(const std::vector<Entry>& list);
std::string json_text(const FileContent& c);
std::string json_text(const Extrait& x);
// The answers of the text readers: the record with its content beside it, so
// a large text reaches the page as raw bytes (Answer::whole gives json_text).
Answer text_answer(FileContent c);
Answer text_answer(Extrait x);
using velmor::append_json_string;

// The display text of a system error number, with no prefix.
std::string err(int errnum);

// True when the bytes are valid UTF-8 (NUL included, no surrogates, no overlongs).
bool is_utf8(std::string_view bytes);

}  // namespace velmor::fs
