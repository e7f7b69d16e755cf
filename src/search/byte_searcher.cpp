/*
 * Compiles a search pattern once and reports the matching lines of a buffer. Pattern validates the
 * expression with RE2, turns case folding on when has_upper finds nothing, and picks a fast path:
 * a required literal, a few literal alternatives, or a run of byte sets, plus a "(?m)"
 * whole-buffer form unless "\A", "\z" or flag groups appear. ByteSearcher compiles its own RE2
 * objects from that Pattern and uses byte frequencies to choose which needle offsets to scan for.
 * search() tries alternatives, then the required literal, then the whole-buffer engine, then plain
 * per-line matching. ByteSearcher keeps a reference to its Pattern, so the Pattern must outlive
 * it.
 */
#include "search/byte_searcher.hpp"

#include <glib.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/error.hpp"
#include "search/byte_scan.hpp"

namespace velmor::search {

using scan::ascii_alpha;
using scan::fold_equal;
using scan::npos;

Pattern::Pattern(std::string_view pattern, bool regex) {
  fold_ = !has_upper(pattern);
  // A plain-text search is quoted so every byte is matched literally by the engine.
  expr_ = regex ? std::string(pattern) : RE2::QuoteMeta(re2::StringPiece(pattern.data(), pattern.size()));
  RE2::Options o;
  o.set_log_errors(false);
  o.set_case_sensitive(!fold_);
  // The probe only checks that the expression compiles and is then discarded; each ByteSearcher
  // compiles its own copy.
  RE2 probe(expr_, o);
  if (!probe.ok()) {
    throw Error(std::string(kRegexInvalidePrefix) + probe.error());
  }
  required_ = required_literal(pattern, regex, fold_);
  if (regex && !required_) {
    if (auto alts = literal_alternatives(pattern, fold_)) alternatives_ = std::move(*alts);
  }
  // A single common byte ("-" of a date) would hand the engine most lines
  // one by one: the whole-buffer run is faster then.
  auto common_byte = [&] {
    // True only for a one-byte required literal that still needs the engine and whose frequency
    // entry exceeds 255 - 48; when folding, the lower-case entry is read.
    if (!required_ || required_->whole || required_->bytes.size() != 1) return false;
    auto c = static_cast<unsigned char>(required_->bytes[0]);
    return frequency()[fold_ ? g_ascii_tolower(char(c)) : c] > 255 - 48;
  };
  // The whole-buffer run reads "^" and "$" at every line; "\A", "\z" and
  // flag groups would read differently there, so those go line by line.
  bool line_only = false;
  if (regex) {
    line_only = pattern.find("\\A") != std::string_view::npos || pattern.find("\\z") != std::string_view::npos;
    // Every "(?" not followed by ':', 'P' or '<' forces line-by-line matching: "(?i)x" does,
    // "(?:ab)" does not, and a pattern ending in "(?" does as well.
    for (size_t k = pattern.find("(?"); k != std::string_view::npos; k = pattern.find("(?", k + 2))
      if (k + 2 >= pattern.size() || (pattern[k + 2] != ':' && pattern[k + 2] != 'P' && pattern[k + 2] != '<'))
        line_only = true;
  }
  if (!line_only) multi_ = "(?m)" + expr_;
  // Shapes are tried only for an expression with no alternatives and either no required literal or
  // just a single common byte.
  if (!regex || !alternatives_.empty() || (required_ && !common_byte())) return;
  // Without a literal worth looking for, a run of byte sets may do: the two
  // "-" of a date, three bytes apart, are rarer than any one byte.
  if (auto sets = required_shape(pattern, fold_)) {
    const auto& freq = frequency();
    size_t rare = 0;
    for (auto& set : *sets)
      if (auto b = scan_byte(set)) rare += freq[static_cast<unsigned char>(b->first)] <= 255 - 16;
    if (rare > 0) {
      Required r;
      // The needle text gets one byte per set, '?' where no single byte finds the set, so its
      // length equals the number of sets.
      for (auto& set : *sets) r.bytes += scan_byte(set) ? scan_byte(set)->first : '?';
      r.sets = std::move(*sets);
      r.fold = fold_;
      required_ = std::move(r);
      return;
    }
  }
  // Dropping the common byte hands the pattern to the whole-buffer run; without a "(?m)" form the
  // byte is kept as a prefilter.
  if (!line_only && common_byte()) required_.reset();
}

ByteSearcher::ByteSearcher(const Pattern& p) : p_(p) {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_case_sensitive(!p.fold());
  o.set_max_mem(int64_t(64) << 20);
  // No line engine is built for a whole literal or for alternatives, because finding the needle
  // already decides the line.
  if ((!p.required() || !p.required()->whole) && p.alternatives().empty()) line_ = std::make_unique<RE2>(p.expr(), o);
  if (!p.required() && p.alternatives().empty() && !p.multi().empty()) {
    multi_ = std::make_unique<RE2>(p.multi(), o);
    // A multi-line expression that fails to compile, for example over the 64 MiB limit, is dropped
    // and search falls back to line by line.
    if (!multi_->ok()) multi_.reset();
  }
  if (p.required()) {
    const auto& freq = frequency();
    const Required& r = *p.required();
    const auto& b = r.bytes;
    // what the scan compares at offset i, and how common it is (a set no
    // single byte finds: never)
    auto scan = [&](size_t i) -> std::pair<int, unsigned> {
      auto ch = static_cast<unsigned char>(b[i]);
      bool two = p.fold() && ascii_alpha(ch);
      if (!r.sets.empty()) {
        auto s = scan_byte(r.sets[i]);
        if (!s) return {-1, 5000};
        ch = static_cast<unsigned char>(s->first), two = s->second != 0;
      }
      // A folded letter costs its lower-case entry plus half its upper-case entry: entries 40 and
      // 20 give 50.
      unsigned f = two ? freq[g_ascii_tolower(char(ch))] + freq[g_ascii_toupper(char(ch))] / 2 : freq[ch];
      return {two ? (ch | 0x20) : ch, f};
    };
    unsigned best = 10000;
    for (size_t i = 0; i < b.size(); ++i)
      if (unsigned f = scan(i).second; f < best) best = f, scan_index_ = i;
    // the second rarest at another offset, preferably another byte
    unsigned second = 10000;
    pair_[0] = scan_index_;
    // Any offset other than the first is a valid default; the pair is used only for needles of two
    // bytes or more.
    pair_[1] = scan_index_ == 0 ? 1 : 0;
    const int first = scan(scan_index_).first;
    for (size_t i = 0; i < b.size(); ++i) {
      if (i == scan_index_) continue;
      auto [c, f] = scan(i);
      // An offset whose scanned byte equals the first one's is penalised by 512, so in "xyx" with
      // 'x' rarest the second pick is 'y' unless it costs 512 more.
      if (c == first) f += 512;
      if (f < second) second = f, pair_[1] = i;
    }
    if (!r.sets.empty()) {
      // A set with no single scan byte stores a zero byte and mask.
      for (size_t k = 0; k < 2; ++k) shape_scan_[k] = scan_byte(r.sets[pair_[k]]).value_or(std::pair{'\0', '\0'});
    }
  }
}

ByteSearcher::~ByteSearcher() = default;

size_t ByteSearcher::needle_size() const {
  // Otherwise the length of the longest alternative, or 0 when there are none.
  if (p_.required()) return p_.required()->bytes.size();
  size_t m = 0;
  for (auto& a : p_.alternatives()) m = std::max(m, a.size());
  return m;
}

size_t ByteSearcher::find_alternative(const char* data, size_t from, size_t n) const {
  return scan::find_alternative(data, from, n, p_.alternatives(), p_.fold());
}

bool ByteSearcher::line_matches(const char* data, size_t ls, size_t le) const {
  // Unanchored, so a match anywhere in data[ls, le) counts.
  return RE2::PartialMatch(re2::StringPiece(data + ls, le - ls), *line_);
}

bool ByteSearcher::lines_may_match(const char* data, size_t n) const {
  return multi_->Match(re2::StringPiece(data, n), 0, n, RE2::UNANCHORED, nullptr, 0);
}

bool ByteSearcher::others_in(const char* data, size_t ls, size_t le) const {
  const Required& r = *p_.required();
  // Each remaining literal of the sequence must occur somewhere in the line; their order is not
  // checked.
  for (auto& o : r.others)
    if (!scan::holds(data, ls, le, o, r.fold)) return false;
  return true;
}

size_t ByteSearcher::find_required(const char* data, size_t from, size_t n) const {
  const Required& r = *p_.required();
  size_t len = r.bytes.size();
  if (len >= 2) {
    // Also guards n - len against unsigned underflow when the buffer is shorter than the needle.
    if (n < len || from > n - len) return npos;
    auto c1 = static_cast<unsigned char>(r.bytes[pair_[0]]), c2 = static_cast<unsigned char>(r.bytes[pair_[1]]);
    char m1 = char(r.fold && ascii_alpha(c1) ? 0x20 : 0), m2 = char(r.fold && ascii_alpha(c2) ? 0x20 : 0);
    if (!r.sets.empty()) {  // both offsets hold sets a single byte finds
      c1 = static_cast<unsigned char>(shape_scan_[0].first), c2 = static_cast<unsigned char>(shape_scan_[1].first);
      m1 = shape_scan_[0].second, m2 = shape_scan_[1].second;
    }
    // b1 and b2 already carry their masks, so a position passes when (byte | m) equals them.
    scan::PairNeedle nd{
        r.bytes, r.fold, pair_[0], pair_[1], char(c1 | m1), char(c2 | m2), m1, m2, r.sets.empty() ? nullptr : &r.sets};
    // One past the last start at which the whole needle fits: n = 10 and len = 3 give end 8,
    // starts 0 to 7.
    size_t end = n - len + 1;
    return scan::find_pair(data, from, end, nd);
  }
  auto b = static_cast<unsigned char>(r.bytes[scan_index_]);
  bool two = r.fold && ascii_alpha(b);
  char lo = char(two ? (b | 0x20) : b);
  // Scanning starts scan_index_ bytes in, since a needle starting at `from` puts its scanned byte
  // there.
  size_t i = from + scan_index_;
  while (i + (len - scan_index_) <= n) {
    size_t k;
    if (two) {
      k = scan::memchr_fold(data + i, n - i, lo);
      if (k == npos) return npos;
      k += i;
    } else {
      const void* q = std::memchr(data + i, lo, n - i);
      if (!q) return npos;
      k = size_t(static_cast<const char*>(q) - data);
    }
    // Subtracting scan_index_ turns the found byte's position back into a needle start.
    size_t start = k - scan_index_;
    if (start + len <= n &&
        (r.fold ? fold_equal(data + start, r.bytes) : std::memcmp(data + start, r.bytes.data(), len) == 0))
      return start;
    // After a false hit the scan resumes just past the found byte.
    i = k + 1;
  }
  return npos;
}

void ByteSearcher::search(const char* data, size_t n, const std::function<void(uint32_t, size_t, size_t)>& on_line) {
  uint32_t line_no = 1;
  size_t counted = 0;
  auto number = [&](size_t ls) {
    // Only newlines between the last counted point and the new line start are counted, so the line
    // starts passed in must never decrease; starts 0 and 10 with one newline between them give 1
    // and 2.
    line_no += uint32_t(scan::count_nl(data + counted, ls - counted));
    counted = ls;
    return line_no;
  };
  auto line_end = [&](size_t from) {
    const void* q = from < n ? std::memchr(data + from, '\n', n - from) : nullptr;
    return q ? size_t(static_cast<const char*>(q) - data) : n;
  };
  auto line_start = [&](size_t pos, size_t at) {
    // pos is always a line start (0 or one past a newline), so searching back no further than pos
    // finds the match's own line start.
    const void* q = at > pos ? memrchr(data + pos, '\n', at - pos) : nullptr;
    return q ? size_t(static_cast<const char*>(q) - data) + 1 : pos;
  };
  size_t pos = 0;
  if (!p_.alternatives().empty()) {
    // holding one of the literals is matching
    while (pos <= n) {
      size_t at = find_alternative(data, pos, n);
      if (at == npos) break;
      size_t ls = line_start(pos, at), le = line_end(at);
      on_line(number(ls), ls, le);
      // Resuming past the line's newline reports each line once, however many hits it holds.
      pos = le + 1;
    }
    return;
  }
  if (p_.required()) {
    const Required& r = *p_.required();
    while (pos <= n) {
      size_t at = find_required(data, pos, n);
      if (at == npos) break;
      // The line end is searched from the needle's end, past the bytes just compared.
      size_t ls = line_start(pos, at), le = line_end(at + r.bytes.size());
      // A whole literal decides alone; otherwise the line must also hold the other literals, and
      // then the engine confirms it.
      if (r.whole || (others_in(data, ls, le) && line_matches(data, ls, le))) on_line(number(ls), ls, le);
      pos = le + 1;
    }
    return;
  }
  if (multi_) {
    re2::StringPiece text(data, n), m;
    while (pos <= n) {
      if (!multi_->Match(text, pos, n, RE2::UNANCHORED, &m, 1)) break;
      size_t ms = size_t(m.data() - data), me = ms + m.size();
      size_t ls = line_start(pos, ms), le = line_end(ms);
      // A match ending within its first line proves that line; one crossing a newline, such as
      // "\s" matching it, is rechecked on the line alone.
      if (me <= le || line_matches(data, ls, le)) on_line(number(ls), ls, le);
      pos = le + 1;
    }
    return;
  }
  while (pos <= n) {
    size_t le = line_end(pos);
    // With no fast path, every line goes through the engine.
    if (line_matches(data, pos, le)) on_line(number(pos), pos, le);
    pos = le + 1;
  }
}

}  // namespace velmor::search
