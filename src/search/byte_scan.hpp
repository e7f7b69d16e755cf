#pragma once
// The byte searcher's SIMD scans: one byte in either case, a needle found by
// two of its bytes, the two-byte starts of a few literals, newlines counted.
// AVX2 when the processor has it, SSE2 otherwise.
#include <bitset>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace velmor::search::scan {

inline constexpr size_t npos = std::string::npos;

inline bool ascii_alpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

// Whether a[0, b.size()) equals b, ASCII letters of b compared without case.
bool fold_equal(const char* a, const std::string& b);

// The first i where p[i] | 0x20 is `lower` (a lower-case letter); npos when none.
size_t memchr_fold(const char* p, size_t n, char lower);

size_t count_nl(const char* p, size_t n);

// A needle found by two of its bytes: data[p + i1] and data[p + i2] first,
// OR-ed with m1, m2 (0x20 for a letter when case is ignored, else 0), then
// the whole needle.
struct PairNeedle {
  const std::string& bytes;
  bool fold;
  size_t i1, i2;
  char b1, b2, m1, m2;
  const std::vector<std::bitset<256>>* sets = nullptr;  // compared set by set instead of `bytes`

  bool at(const char* d) const {
    if (sets) {
      for (size_t i = 0; i < sets->size(); ++i)
        if (!(*sets)[i][static_cast<unsigned char>(d[i])]) return false;
      return true;
    }
    return fold ? fold_equal(d, bytes) : std::memcmp(d, bytes.data(), bytes.size()) == 0;
  }
};

// The first start in [from, end) where the needle is; npos when none. The
// needle's bytes past `end` must be readable.
size_t find_pair(const char* data, size_t from, size_t end, const PairNeedle& nd);

// Whether `needle` occurs in data[ls, le), ASCII letters folded or not.
bool holds(const char* data, size_t ls, size_t le, const std::string& needle, bool fold);

// The first start at or after `from` in data[0, n) of one of `alts` (two to
// four literals of at least two bytes each); npos when none.
size_t find_alternative(const char* data, size_t from, size_t n, const std::vector<std::string>& alts, bool fold);

}  // namespace velmor::search::scan
