#pragma once
// Search on an SSH server: one shell command line (rg when the server has
// it, grep otherwise) and the reading of its output.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "search/hit.hpp"

namespace velmor::search {

// A NUL cannot cross an exec request: such a root or pattern is refused.
inline constexpr const char* kNulRefuse = "Caractère nul refusé dans la recherche";

// The text between single quotes, each inner quote written '\''.
std::string shell_quote(std::string_view s);
// The command line; throws Error(kNulRefuse) when root or pattern holds a NUL.
std::string search_script(const std::string& root, const std::string& pattern, bool regex, size_t limit);
// "./path:line:text" lines, in order; lines of another shape are dropped.
std::vector<Hit> parse_hits(const std::string& root, std::string_view output);

}  // namespace velmor::search
