#pragma once
// Configuration lists (clients.json, cles.json, agents.json): where they live,
// how they are written, and the lock around each load-modify-save.
#include <sys/types.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace velmor::clients {

// Path of `name` in the configuration folder, created (0700) when missing.
// Throws Error with the system's text.
std::string config_file(const std::string& name);

// Appends the whole content of the file at `path` to `out`, read through a
// descriptor. Throws Error with the system's text of the failed open or read
// (a folder gives "Is a directory").
void read_whole(const std::string& path, std::string& out);

// One process-wide lock per configuration file, for load-modify-save.
std::mutex& file_lock(const std::string& name);

// Writes `bytes` over `path` without ever leaving a half-written file: a fresh
// temporary file beside it (O_CREAT|O_EXCL|O_NOFOLLOW), fsync, the target's
// mode (or `mode_if_new`), rename. With `no_replace`, an existing target is
// kept and the call fails with EEXIST's text. Throws Error with the system's
// text; the temporary file is removed on failure.
void write_file_safely(const std::string& path, std::string_view bytes, mode_t mode_if_new = 0666,
                       bool no_replace = false);

// Parses JSON text, refusing a key given twice in one object (nlohmann would
// keep the last silently). Throws Error with the reader's message.
Json parse_strict_json(const std::string& text);

// The text without leading and trailing Unicode white space (invalid UTF-8
// is returned as is).
std::string trim(const std::string& s);

// The JSON reader's message without the library's "[json.exception...]" tag.
std::string json_message(const std::exception& e);

namespace testing {
// Called after the temporary file is on disk and before the rename (tests
// simulate a crash there).
void set_before_rename(std::function<void(const std::string& tmp)> hook);
}  // namespace testing

}  // namespace velmor::clients
