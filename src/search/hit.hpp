#pragma once
// One matching line, and the counter of the interface's searches.
#include <atomic>
#include <cstdint>
#include <string>

#include "core/json.hpp"

namespace velmor::search {

struct Hit {
  std::string path;  // the root without trailing "/", "/", the path below it
  uint32_t line = 0;
  std::string text;  // at most 300 characters
};
void to_json(Json& j, const Hit& h);

inline constexpr size_t kHitText = 300;
// The first `n` characters of UTF-8 text.
std::string first_chars(std::string s, size_t n = kHitText);

// The number of the latest interface search (numbers only grow); a local walk
// started for an older one quits at its next entry.
extern std::atomic<uint64_t> PANNEAU;

}  // namespace velmor::search
