#pragma once
// The folder path inside a macOS bookmark blob (the bookmarkData of a project
// list), read with every offset checked against the blob's end.
#include <optional>
#include <string>
#include <string_view>

namespace velmor::import {

// "/" followed by the path components, or nothing when the blob does not hold
// a readable path (too short, wrong magic, an offset or length past its end, a
// component that is not UTF-8, a table chain longer than 16).
std::optional<std::string> bookmark_path(std::string_view blob);

}  // namespace velmor::import
