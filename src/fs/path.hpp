#pragma once
// Small path helpers shared by the local file code.
#include <optional>
#include <string>
#include <utility>

namespace velmor::fs {

inline constexpr const char* kNulInPath = "file name contained an unexpected NUL byte";

// Splits a path into its folder and its file name (the last component; trailing
// "/" and "/." are ignored). Nothing for the root, "", "." or a path ending in
// "..". A bare name has the folder ".".
std::optional<std::pair<std::string, std::string>> split_file_name(const std::string& path);

// Folder and name joined by one "/" (none added when the folder ends with one).
std::string join(const std::string& dir, const std::string& name);

// A relative path with its "." and empty parts dropped and each ".." taking
// off the part before it: "a/./b/../c" gives "a/c", "" when nothing is left;
// nothing when a ".." has no part to take off.
std::optional<std::string> fold_dots(const std::string& rel);

// The text with invalid UTF-8 sequences replaced by U+FFFD.
std::string valid_utf8(const std::string& s);

}  // namespace velmor::fs
