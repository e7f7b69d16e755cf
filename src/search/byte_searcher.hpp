#pragma once
// Finding the matching lines of one file's bytes. A pattern is compiled once
// (Pattern) and each thread matches through its own ByteSearcher, so threads
// never share the regular-expression engine's scratch space.
//
// The fast paths: a literal, or a literal that every match must contain
// (taken from the expression's top-level sequence), is looked for by its two
// rarest bytes with SIMD (memchr for a single byte); only the lines holding
// it and the sequence's other literals are given to the engine, and a plain
// literal needs no engine at all. Without such a literal (or with only one
// common byte), a run of byte sets every match holds is found the same way
// by two of its bytes. Other expressions run once over the whole buffer in
// multi-line mode, and each line where a match starts is confirmed alone.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "search/pattern_syntax.hpp"

namespace re2 {
class RE2;
}

namespace velmor::search {

// Followed by the engine's own text.
inline constexpr const char* kRegexInvalidePrefix = "Expression régulière invalide : ";

class Pattern {
 public:
  // Throws velmor::Error("Expression régulière invalide : <engine's text>").
  Pattern(std::string_view pattern, bool regex);
  const std::string& expr() const { return expr_; }    // the engine's pattern for one line
  const std::string& multi() const { return multi_; }  // for a whole buffer; empty: go line by line
  bool fold() const { return fold_; }
  const std::optional<Required>& required() const { return required_; }
  const std::vector<std::string>& alternatives() const { return alternatives_; }  // empty: none

 private:
  std::string expr_, multi_;
  bool fold_ = false;
  std::optional<Required> required_;
  std::vector<std::string> alternatives_;
};

class ByteSearcher {
 public:
  explicit ByteSearcher(const Pattern& p);
  ~ByteSearcher();
  ByteSearcher(const ByteSearcher&) = delete;
  ByteSearcher& operator=(const ByteSearcher&) = delete;

  // Calls on_line(number from 1, start, end) for each matching line of
  // data[0, n), in order; `end` excludes the newline. The piece after the
  // last newline is a line, even when empty.
  void search(const char* data, size_t n, const std::function<void(uint32_t, size_t, size_t)>& on_line);

  // With a required literal: whether data[0, n) holds it at a start at or
  // after `from`. Lets the reader test each chunk while it is still in the
  // cache and skip a file that cannot match without a second pass.
  bool prefilter() const { return p_.required().has_value() || !p_.alternatives().empty(); }
  // Without one, an expression run over whole lines: whether some line of
  // data[0, n) (complete lines only) may match.
  bool line_test() const { return multi_ != nullptr; }
  bool lines_may_match(const char* data, size_t n) const;
  size_t needle_size() const;
  bool holds_required(const char* data, size_t from, size_t n) const {
    return (p_.alternatives().empty() ? find_required(data, from, n) : find_alternative(data, from, n)) !=
           std::string::npos;
  }

 private:
  bool line_matches(const char* data, size_t ls, size_t le) const;
  size_t find_required(const char* data, size_t from, size_t n) const;     // npos when absent
  size_t find_alternative(const char* data, size_t from, size_t n) const;  // start of one, or npos

  bool others_in(const char* data, size_t ls, size_t le) const;

  const Pattern& p_;
  std::unique_ptr<re2::RE2> line_, multi_;
  size_t scan_index_ = 0;  // the needle's byte that memchr looks for
  // Longer needles: the two rarest bytes at two offsets, compared 32
  // positions a turn (OR-ing 0x20 into letters when case is ignored).
  size_t pair_[2] = {0, 0};
  std::pair<char, char> shape_scan_[2];  // with byte sets: the byte and the OR mask at each
};

}  // namespace velmor::search
