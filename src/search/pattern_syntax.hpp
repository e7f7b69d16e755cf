#pragma once
// Reading a search pattern's syntax without the regular-expression engine:
// whether it respects case, and what every match must hold (a literal, a run
// of byte sets, or one of a few literals), for the byte searcher's scans.
// Each reading gives up (nothing) where the pattern goes beyond it.
#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor::search {

// True when the pattern holds an upper-case character ("A" to "Z", or at or
// above U+00C0 and upper case for Unicode): the search then respects case.
bool has_upper(std::string_view pattern);

// A literal every match contains, for a prefilter. `fold`: compare ASCII
// letters without case. `whole`: the literal is the entire pattern, so
// holding it is matching.
struct Required {
  std::string bytes;
  bool fold = false;
  bool whole = false;
  std::vector<std::string> others;  // the sequence's other literal runs, each required too
  // Not empty: the needle is a run of byte sets (bytes[i] only stands in for
  // sets[i], to give the needle its length), compared set by set.
  std::vector<std::bitset<256>> sets;
};
// The longest literal run of the expression's top-level sequence; nothing
// when there is none or when the expression is beyond this simple reading
// (top-level alternation, flag groups, \Q, \x, \p...). With `fold`, only
// ASCII characters whose case has no other form outside ASCII are kept (not
// k and s, which fold with the Kelvin sign and the long s).
std::optional<Required> required_literal(std::string_view pattern, bool regex, bool fold);

// The run of the expression's top-level sequence where each position is one
// byte out of a known set (an ASCII literal, a class of ASCII characters, \d;
// fixed repetitions unrolled) holding the most positions that a single byte
// finds (one byte, or a letter in both cases): at least two, else nothing.
// A newline is in no set (lines are matched one by one). With `fold`,
// letters take both cases, and k and s end a run (they also match U+212A and
// U+017F). Holding the run is necessary to match, not sufficient.
std::optional<std::vector<std::bitset<256>>> required_shape(std::string_view pattern, bool fold);

// An expression that is only an alternation of two to four literals (in one
// group at most), each at least two bytes: the literals. With `fold`, only
// characters the ASCII fold compares correctly (as above).
std::optional<std::vector<std::string>> literal_alternatives(std::string_view pattern, bool fold);

using ByteSet = std::bitset<256>;

// How common a byte is in text and code (higher: more common).
const std::array<uint8_t, 256>& frequency();

// The byte a SIMD scan compares for a set, and what is OR-ed into the text
// first: a single byte as it is, a letter in both cases through 0x20;
// nothing for any other set.
std::optional<std::pair<char, char>> scan_byte(const ByteSet& s);

}  // namespace velmor::search
