#pragma once
#include <string>

namespace velmor {

inline constexpr const char* kAppId = "ch.tolvrik.velmor";
inline constexpr const char* kProductName = "Velmor";
inline constexpr const char* kVersion = "1.1.3";

// The per-user configuration and cache folders named after the application
// identifier (XDG). Resolving does not create them.
std::string config_dir();
std::string cache_dir();

// The home folder: HOME when set (empty means none), else the account's from
// the password database, else "". Read each time, so tests can move it.
std::string home_folder();

}  // namespace velmor
