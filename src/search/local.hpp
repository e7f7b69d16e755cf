#pragma once
// Content search in a local folder: the parallel walk, one ByteSearcher per
// thread, hits sorted by path then line and cut to the limit.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "search/hit.hpp"

namespace velmor::search {

inline constexpr uint64_t kMaxSearchedFile = 20971520;
inline constexpr size_t kBinaryProbe = 8192;

// Blocks until the walk ends. Throws Error("Expression régulière invalide : ...")
// for a pattern the engine refuses; everything unreadable is skipped.
// `generation`: the interface search this one is; it quits once PANNEAU is past it.
std::vector<Hit> local_search_native(const std::string& root, const std::string& pattern, bool regex, size_t limit,
                                     std::optional<uint64_t> generation, size_t threads = 0);

}  // namespace velmor::search
