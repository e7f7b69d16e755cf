#include "search/byte_searcher.hpp"

#include <glib.h>
#include <immintrin.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/error.hpp"

namespace velmor::search {

namespace {

constexpr size_t npos = std::string::npos;

// How common a byte is in text and code (higher: more common); memchr looks
// for the needle's least common byte.
const std::array<uint8_t, 256>& frequency() {
  static const std::array<uint8_t, 256> table = [] {
    std::array<uint8_t, 256> t{};
    for (auto& v : t) v = 1;
    const char* common = " \n\teta\"oinsr/hl()dc;u=m,._fp-g:w<>y'b0>1v2{}k*x#3[]45LT6SE7A89jCRzIDNPqOM$FHB!&@\\+|%?GUV";
    size_t k = std::strlen(common);
    for (size_t i = 0; i < k; ++i) {
      auto c = static_cast<unsigned char>(common[i]);
      if (t[c] == 1) t[c] = uint8_t(255 - i);
    }
    return t;
  }();
  return table;
}

bool ascii_alpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

// A letter in either case: OR-ing 0x20 turns only its upper-case form into
// the lower-case one, so one comparison finds both. 64 bytes a turn with
// AVX2 when the processor has it.
__attribute__((target("avx2"))) size_t memchr_fold_avx2(const char* p, size_t n, char lower) {
  const __m256i v = _mm256_set1_epi8(lower), bit = _mm256_set1_epi8(0x20);
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
    __m256i ea = _mm256_cmpeq_epi8(_mm256_or_si256(a, bit), v), eb = _mm256_cmpeq_epi8(_mm256_or_si256(b, bit), v);
    if (!_mm256_testz_si256(_mm256_or_si256(ea, eb), _mm256_or_si256(ea, eb))) {
      unsigned ma = unsigned(_mm256_movemask_epi8(ea));
      if (ma) return i + unsigned(__builtin_ctz(ma));
      return i + 32 + unsigned(__builtin_ctz(unsigned(_mm256_movemask_epi8(eb))));
    }
  }
  for (; i < n; ++i)
    if ((p[i] | 0x20) == lower) return i;
  return npos;
}

size_t memchr_fold_sse2(const char* p, size_t n, char lower) {
  const __m128i v = _mm_set1_epi8(lower), bit = _mm_set1_epi8(0x20);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    unsigned m = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(x, bit), v)));
    if (m) return i + unsigned(__builtin_ctz(m));
  }
  for (; i < n; ++i)
    if ((p[i] | 0x20) == lower) return i;
  return npos;
}

const bool kAvx2 = __builtin_cpu_supports("avx2");

size_t memchr_fold(const char* p, size_t n, char lower) {
  return kAvx2 ? memchr_fold_avx2(p, n, lower) : memchr_fold_sse2(p, n, lower);
}

__attribute__((target("avx2"))) size_t count_nl_avx2(const char* p, size_t n) {
  size_t c = 0, i = 0;
  __m256i nl = _mm256_set1_epi8('\n');
  for (; i + 32 <= n; i += 32) {
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    c += size_t(__builtin_popcount(unsigned(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, nl)))));
  }
  for (; i < n; ++i) c += p[i] == '\n';
  return c;
}

size_t count_nl(const char* p, size_t n) {
  if (kAvx2) return count_nl_avx2(p, n);
  size_t c = 0;
  for (size_t i = 0; i < n; ++i) c += p[i] == '\n';
  return c;
}

bool fold_equal(const char* a, const std::string& b) {
  for (size_t i = 0; i < b.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if (!ascii_alpha(y) || (x | 0x20) != (y | 0x20)) return false;
  }
  return true;
}

size_t utf8_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// Characters the ASCII fold compares correctly: not k or s (they fold with
// U+212A and U+017F), and nothing outside ASCII.
bool foldable(std::string_view ch) {
  if (ch.size() != 1 || static_cast<unsigned char>(ch[0]) >= 0x80) return false;
  char l = char(ch[0] | 0x20);
  return !(ascii_alpha(static_cast<unsigned char>(ch[0])) && (l == 'k' || l == 's'));
}

size_t skip_class(std::string_view p, size_t i) {  // p[i] == '['; index after ']' or npos
  size_t j = i + 1;
  if (j < p.size() && p[j] == '^') ++j;
  if (j < p.size() && p[j] == ']') ++j;
  while (j < p.size()) {
    if (p[j] == '\\') {
      j += 2;
    } else if (p.compare(j, 2, "[:") == 0 && p.find(":]", j + 2) != npos) {
      j = p.find(":]", j + 2) + 2;
    } else if (p[j] == ']') {
      return j + 1;
    } else {
      ++j;
    }
  }
  return npos;
}

size_t skip_group(std::string_view p, size_t i) {  // p[i] == '('; index after ')' or npos
  int depth = 0;
  size_t j = i;
  while (j < p.size()) {
    char c = p[j];
    if (c == '\\') {
      j += 2;
    } else if (c == '[') {
      j = skip_class(p, j);
      if (j == npos) return npos;
    } else if (c == '(') {
      ++depth, ++j;
    } else if (c == ')') {
      ++j;
      if (--depth == 0) return j;
    } else {
      ++j;
    }
  }
  return npos;
}

// Reading the top-level sequence at p[i]: nothing when it must stop there
// (an alternation, a group that sets flags, which change how the rest reads,
// or one that does not close); true when p[i] opened a group, now stepped
// over; false for anything else.
std::optional<bool> step_group(std::string_view p, size_t& i) {
  if (p[i] == '|' || p[i] == ')') return std::nullopt;
  if (p[i] != '(') return false;
  if (i + 2 < p.size() && p[i + 1] == '?' && p[i + 2] != ':' && p[i + 2] != 'P' && p[i + 2] != '<') return std::nullopt;
  i = skip_group(p, i);
  if (i == npos) return std::nullopt;
  return true;
}

// "{n}", "{n,}", "{n,m}" at p[i]: the length and the minimum; 0 length when
// it is not a repetition (the engine then reads a plain "{").
size_t repetition(std::string_view p, size_t i, unsigned& min) {
  size_t j = i + 1, d = j;
  min = 0;
  while (j < p.size() && p[j] >= '0' && p[j] <= '9') min = min * 10 + unsigned(p[j++] - '0');
  if (j == d) return 0;
  if (j < p.size() && p[j] == ',') {
    ++j;
    while (j < p.size() && p[j] >= '0' && p[j] <= '9') ++j;
  }
  if (j < p.size() && p[j] == '}') return j + 1 - i;
  return 0;
}

}  // namespace

bool has_upper(std::string_view pattern) {
  const char* s = pattern.data();
  const char* end = s + pattern.size();
  while (s < end) {
    auto c = static_cast<unsigned char>(*s);
    if (c >= 'A' && c <= 'Z') return true;
    if (c < 0x80) {
      ++s;
      continue;
    }
    gunichar u = g_utf8_get_char_validated(s, end - s);
    if (u == gunichar(-1) || u == gunichar(-2)) {
      ++s;
      continue;
    }
    if (u >= 0xC0 && g_unichar_isupper(u)) return true;
    s = g_utf8_next_char(s);
  }
  return false;
}

std::optional<Required> required_literal(std::string_view p, bool regex, bool fold) {
  std::vector<std::string> runs;
  std::string cur;
  size_t last = npos;  // start in `cur` of the last literal character added
  bool pure = true;
  auto flush = [&] {
    if (!cur.empty()) runs.push_back(cur);
    cur.clear();
    last = npos;
  };
  auto atom = [&] {  // something that is not a literal character
    pure = false;
    flush();
  };
  auto add = [&](std::string_view ch) {
    if (fold && !foldable(ch)) {
      atom();
      return;
    }
    last = cur.size();
    cur.append(ch);
  };
  size_t i = 0;
  while (i < p.size()) {
    auto c = static_cast<unsigned char>(p[i]);
    if (!regex) {
      size_t len = std::min(utf8_len(c), p.size() - i);
      add(p.substr(i, len));
      i += len;
      continue;
    }
    auto group = step_group(p, i);
    if (!group) return std::nullopt;
    if (*group) {
      atom();
      continue;
    }
    if (c == '[') {
      i = skip_class(p, i);
      if (i == npos) return std::nullopt;
      atom();
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= p.size()) return std::nullopt;
      auto d = static_cast<unsigned char>(p[i + 1]);
      if (d >= 0x80 || std::strchr("xpPQECu0123456789", d)) return std::nullopt;
      if (g_ascii_isalnum(char(d))) {
        atom();
      } else {
        add(p.substr(i + 1, 1));
      }
      i += 2;
      continue;
    }
    if (c == '.' || c == '^' || c == '$') {
      atom();
      ++i;
      continue;
    }
    unsigned min = 0;
    size_t rep = c == '{' ? repetition(p, i, min) : 0;
    if (c == '*' || c == '?' || (rep && min == 0)) {
      // the atom before is optional
      if (last != npos) cur.resize(last);
      atom();
      i += rep ? rep : 1;
      if (i < p.size() && (p[i] == '?' || p[i] == '+')) ++i;
      continue;
    }
    if (c == '+' || rep) {
      // the atom before stays, but what follows may not touch it
      atom();
      i += rep ? rep : 1;
      if (i < p.size() && (p[i] == '?' || p[i] == '+')) ++i;
      continue;
    }
    size_t len = std::min(utf8_len(c), p.size() - i);
    add(p.substr(i, len));
    i += len;
  }
  flush();
  if (runs.empty()) return std::nullopt;
  const auto& freq = frequency();
  auto rarity = [&](const std::string& s) {
    unsigned best = 256;
    for (unsigned char ch : s) best = std::min<unsigned>(best, freq[fold ? g_ascii_tolower(char(ch)) : ch]);
    return best;
  };
  const std::string* best = nullptr;
  for (auto& r : runs)
    if (!best || r.size() > best->size() || (r.size() == best->size() && rarity(r) < rarity(*best))) best = &r;
  Required out;
  out.bytes = *best;
  out.fold = fold;
  for (auto& r : runs)
    if (&r != best && r.find('\n') == std::string::npos) out.others.push_back(r);
  // one run and nothing else: holding it is matching (a newline never
  // matches, lines being tested one by one)
  out.whole = pure && runs.size() == 1 && out.bytes.find('\n') == std::string::npos;
  return out;
}

std::optional<std::vector<std::string>> literal_alternatives(std::string_view p, bool fold) {
  if (p.size() >= 2 && p.front() == '(' && p.back() == ')') {
    p = p.substr(1, p.size() - 2);
    if (p.substr(0, 2) == "?:") p.remove_prefix(2);
  }
  std::vector<std::string> alts(1);
  for (size_t i = 0; i < p.size(); ++i) {
    auto c = static_cast<unsigned char>(p[i]);
    if (c == '|') {
      alts.emplace_back();
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= p.size()) return std::nullopt;
      auto d = static_cast<unsigned char>(p[++i]);
      if (d >= 0x80 || g_ascii_isalnum(char(d))) return std::nullopt;
      c = d;
    } else if (std::strchr("()[]{}.^$*+?", c)) {
      return std::nullopt;
    }
    if (fold && !foldable(std::string_view(reinterpret_cast<const char*>(&c), 1))) return std::nullopt;
    alts.back() += char(c);
  }
  if (alts.size() < 2 || alts.size() > 4) return std::nullopt;
  for (auto& a : alts)
    if (a.size() < 2 || a.find('\n') != std::string::npos) return std::nullopt;
  return alts;
}

namespace {

using ByteSet = std::bitset<256>;

// The byte a SIMD scan compares for a set, and what is OR-ed into the text
// first: a single byte as it is, a letter in both cases through 0x20.
std::optional<std::pair<char, char>> scan_byte(const ByteSet& s) {
  if (s.count() == 1) {
    for (unsigned b = 0; b < 256; ++b)
      if (s[b]) return std::pair{char(b), char(0)};
  }
  if (s.count() == 2) {
    for (unsigned b = 'a'; b <= 'z'; ++b)
      if (s[b] && s[b - 0x20]) return std::pair{char(b), char(0x20)};
  }
  return std::nullopt;
}

// The set of a class at p[i] == '[' when it holds ASCII characters only and
// no negation, named class or escape beyond punctuation and \d; the index
// after it in `end` (npos when the class does not close).
std::optional<ByteSet> class_set(std::string_view p, size_t i, bool fold, size_t& end) {
  end = skip_class(p, i);
  if (end == npos) return std::nullopt;
  ByteSet set;
  size_t j = i + 1;
  if (p[j] == '^') return std::nullopt;
  // one member at p[j]: its byte, or -1 for \d (added here), -2 for anything else
  auto member = [&](size_t& k) -> int {
    auto c = static_cast<unsigned char>(p[k]);
    if (c >= 0x80) return -2;
    if (c == '[' && k + 1 < p.size() && p[k + 1] == ':') return -2;
    if (c != '\\') return ++k, int(c);
    if (k + 1 >= end - 1) return -2;
    auto d = static_cast<unsigned char>(p[k + 1]);
    k += 2;
    if (d == 'd') {
      for (unsigned b = '0'; b <= '9'; ++b) set.set(b);
      return -1;
    }
    return d < 0x80 && !g_ascii_isalnum(char(d)) ? int(d) : -2;
  };
  bool first = true;
  while (j < end - 1) {
    if (p[j] == ']' && !first) break;
    first = false;
    int lo = member(j);
    if (lo == -2) return std::nullopt;
    if (lo == -1) continue;
    if (p[j] == '-' && j + 1 < end - 1) {  // a range, unless "-" ends the class
      size_t k = j + 1;
      int hi = member(k);
      if (hi < 0 || hi < lo) return std::nullopt;
      for (int b = lo; b <= hi; ++b) set.set(size_t(b));
      j = k;
      continue;
    }
    set.set(size_t(lo));
  }
  if (fold) {
    for (unsigned b = 'a'; b <= 'z'; ++b)
      if (set[b] || set[b - 0x20]) {
        if (b == 'k' || b == 's') return std::nullopt;
        set.set(b), set.set(b - 0x20);
      }
  }
  set.reset('\n');
  if (set.none()) return std::nullopt;
  return set;
}

}  // namespace

std::optional<std::vector<ByteSet>> required_shape(std::string_view p, bool fold) {
  std::vector<std::vector<ByteSet>> runs;
  std::vector<ByteSet> cur;
  size_t last = npos;  // start in `cur` of the last atom added
  auto atom = [&] {    // something beyond a byte set ends the run
    if (!cur.empty()) runs.push_back(cur);
    cur.clear();
    last = npos;
  };
  auto add = [&](const ByteSet& s) {
    last = cur.size();
    cur.push_back(s);
  };
  constexpr size_t kLongest = 256;  // a longer run is cut: its start is still required
  auto one = [&](unsigned char c) {
    ByteSet s;
    s.set(c);
    if (fold && ascii_alpha(c)) {
      char l = char(c | 0x20);
      if (l == 'k' || l == 's') return atom();
      s.set(size_t(c | 0x20)), s.set(size_t(c & ~0x20));
    }
    add(s);
  };
  size_t i = 0;
  while (i < p.size()) {
    auto c = static_cast<unsigned char>(p[i]);
    auto group = step_group(p, i);
    if (!group) return std::nullopt;
    if (*group) {
      atom();
      continue;
    }
    if (c == '[') {
      size_t end = npos;
      auto set = class_set(p, i, fold, end);
      if (end == npos) return std::nullopt;
      if (set) {
        add(*set);
      } else {
        atom();
      }
      i = end;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= p.size()) return std::nullopt;
      auto d = static_cast<unsigned char>(p[i + 1]);
      if (d >= 0x80 || std::strchr("xpPQECu0123456789", d)) return std::nullopt;
      if (d == 'd') {
        ByteSet s;
        for (unsigned b = '0'; b <= '9'; ++b) s.set(b);
        add(s);
      } else if (g_ascii_isalnum(char(d))) {
        atom();
      } else {
        one(d);
      }
      i += 2;
      continue;
    }
    if (c == '.' || c == '^' || c == '$' || c == '\n' || c >= 0x80) {
      atom();
      i += c >= 0x80 ? std::min(utf8_len(c), p.size() - i) : 1;
      continue;
    }
    unsigned min = 0;
    size_t rep = c == '{' ? repetition(p, i, min) : 0;
    if (c == '*' || c == '?' || c == '+' || rep) {
      bool exact = rep && p.substr(i, rep).find(',') == std::string_view::npos;
      if (last == npos || ((c == '*' || c == '?' || (rep && min == 0)))) {
        if (last != npos) cur.resize(last);  // the atom before is optional
        atom();
      } else {
        // the atom before n times; past a fixed count, what follows may not touch it
        std::vector<ByteSet> one_atom(cur.begin() + ptrdiff_t(last), cur.end());
        for (unsigned k = 1; k < (c == '+' ? 1 : min) && cur.size() < kLongest; ++k)
          cur.insert(cur.end(), one_atom.begin(), one_atom.end());
        if (!exact || cur.size() >= kLongest) {
          cur.resize(std::min(cur.size(), kLongest));
          atom();
        }
        last = npos;  // a quantifier after this one applies to the whole repetition
      }
      i += rep ? rep : 1;
      if (i < p.size() && (p[i] == '?' || p[i] == '+')) ++i;
      continue;
    }
    one(c);
    ++i;
  }
  atom();
  const std::vector<ByteSet>* best = nullptr;
  size_t best_scans = 0;
  for (auto& r : runs) {
    size_t scans = 0;
    for (auto& s : r) scans += scan_byte(s).has_value();
    if (scans > best_scans || (scans == best_scans && best && r.size() > best->size())) best = &r, best_scans = scans;
  }
  if (best_scans < 2) return std::nullopt;
  return *best;
}

Pattern::Pattern(std::string_view pattern, bool regex) {
  fold_ = !has_upper(pattern);
  expr_ = regex ? std::string(pattern) : RE2::QuoteMeta(re2::StringPiece(pattern.data(), pattern.size()));
  RE2::Options o;
  o.set_log_errors(false);
  o.set_case_sensitive(!fold_);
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
    if (!required_ || required_->whole || required_->bytes.size() != 1) return false;
    auto c = static_cast<unsigned char>(required_->bytes[0]);
    return frequency()[fold_ ? g_ascii_tolower(char(c)) : c] > 255 - 48;
  };
  // The whole-buffer run reads "^" and "$" at every line; "\A", "\z" and
  // flag groups would read differently there, so those go line by line.
  bool line_only = false;
  if (regex) {
    line_only = pattern.find("\\A") != std::string_view::npos || pattern.find("\\z") != std::string_view::npos;
    for (size_t k = pattern.find("(?"); k != std::string_view::npos; k = pattern.find("(?", k + 2))
      if (k + 2 >= pattern.size() || (pattern[k + 2] != ':' && pattern[k + 2] != 'P' && pattern[k + 2] != '<'))
        line_only = true;
  }
  if (!line_only) multi_ = "(?m)" + expr_;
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
      for (auto& set : *sets) r.bytes += scan_byte(set) ? scan_byte(set)->first : '?';
      r.sets = std::move(*sets);
      r.fold = fold_;
      required_ = std::move(r);
      return;
    }
  }
  if (!line_only && common_byte()) required_.reset();
}

ByteSearcher::ByteSearcher(const Pattern& p) : p_(p) {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_case_sensitive(!p.fold());
  o.set_max_mem(int64_t(64) << 20);
  if ((!p.required() || !p.required()->whole) && p.alternatives().empty()) line_ = std::make_unique<RE2>(p.expr(), o);
  if (!p.required() && p.alternatives().empty() && !p.multi().empty()) {
    multi_ = std::make_unique<RE2>(p.multi(), o);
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
      unsigned f = two ? freq[g_ascii_tolower(char(ch))] + freq[g_ascii_toupper(char(ch))] / 2 : freq[ch];
      return {two ? (ch | 0x20) : ch, f};
    };
    unsigned best = 10000;
    for (size_t i = 0; i < b.size(); ++i)
      if (unsigned f = scan(i).second; f < best) best = f, scan_index_ = i;
    // the second rarest at another offset, preferably another byte
    unsigned second = 10000;
    pair_[0] = scan_index_;
    pair_[1] = scan_index_ == 0 ? 1 : 0;
    const int first = scan(scan_index_).first;
    for (size_t i = 0; i < b.size(); ++i) {
      if (i == scan_index_) continue;
      auto [c, f] = scan(i);
      if (c == first) f += 512;
      if (f < second) second = f, pair_[1] = i;
    }
    if (!r.sets.empty()) {
      for (size_t k = 0; k < 2; ++k) shape_scan_[k] = scan_byte(r.sets[pair_[k]]).value_or(std::pair{'\0', '\0'});
    }
  }
}

ByteSearcher::~ByteSearcher() = default;

size_t ByteSearcher::needle_size() const {
  if (p_.required()) return p_.required()->bytes.size();
  size_t m = 0;
  for (auto& a : p_.alternatives()) m = std::max(m, a.size());
  return m;
}

namespace {

// A needle found by two of its bytes: data[p + i1] and data[p + i2] first,
// OR-ed with m1, m2 (0x20 for a letter when case is ignored, else 0), then
// the whole needle.
struct PairNeedle {
  const std::string& bytes;
  bool fold;
  size_t i1, i2;
  char b1, b2, m1, m2;
  const std::vector<ByteSet>* sets = nullptr;  // compared set by set instead of `bytes`

  bool at(const char* d) const {
    if (sets) {
      for (size_t i = 0; i < sets->size(); ++i)
        if (!(*sets)[i][static_cast<unsigned char>(d[i])]) return false;
      return true;
    }
    return fold ? fold_equal(d, bytes) : std::memcmp(d, bytes.data(), bytes.size()) == 0;
  }
};

size_t find_pair_tail(const char* data, size_t p, size_t end, const PairNeedle& nd) {
  for (; p < end; ++p)
    if (char(data[p + nd.i1] | nd.m1) == nd.b1 && char(data[p + nd.i2] | nd.m2) == nd.b2 && nd.at(data + p)) return p;
  return npos;
}

// The first start in [from, end) where the needle is; npos when none.
__attribute__((target("avx2"))) size_t find_pair_avx2(const char* data, size_t from, size_t end, const PairNeedle& nd) {
  const __m256i v1 = _mm256_set1_epi8(nd.b1), v2 = _mm256_set1_epi8(nd.b2);
  const __m256i k1 = _mm256_set1_epi8(nd.m1), k2 = _mm256_set1_epi8(nd.m2);
  const char* p1 = data + nd.i1;
  const char* p2 = data + nd.i2;
  size_t p = from;
  for (; p + 64 <= end; p += 64) {
    __m256i a0 = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p1 + p)), k1);
    __m256i b0 = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p2 + p)), k2);
    __m256i a1 = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p1 + p + 32)), k1);
    __m256i b1 = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p2 + p + 32)), k2);
    __m256i x = _mm256_and_si256(_mm256_cmpeq_epi8(a0, v1), _mm256_cmpeq_epi8(b0, v2));
    __m256i y = _mm256_and_si256(_mm256_cmpeq_epi8(a1, v1), _mm256_cmpeq_epi8(b1, v2));
    __m256i any = _mm256_or_si256(x, y);
    if (_mm256_testz_si256(any, any)) continue;
    uint64_t mask = uint64_t(unsigned(_mm256_movemask_epi8(x))) | (uint64_t(unsigned(_mm256_movemask_epi8(y))) << 32);
    while (mask) {
      size_t at = p + size_t(__builtin_ctzll(mask));
      if (nd.at(data + at)) return at;
      mask &= mask - 1;
    }
  }
  return find_pair_tail(data, p, end, nd);
}

size_t find_pair_sse2(const char* data, size_t from, size_t end, const PairNeedle& nd) {
  const __m128i v1 = _mm_set1_epi8(nd.b1), v2 = _mm_set1_epi8(nd.b2);
  const __m128i k1 = _mm_set1_epi8(nd.m1), k2 = _mm_set1_epi8(nd.m2);
  const char* p1 = data + nd.i1;
  const char* p2 = data + nd.i2;
  size_t p = from;
  for (; p + 16 <= end; p += 16) {
    __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p1 + p)), k1);
    __m128i b = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p2 + p)), k2);
    unsigned mask = unsigned(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, v1), _mm_cmpeq_epi8(b, v2))));
    while (mask) {
      size_t at = p + unsigned(__builtin_ctz(mask));
      if (nd.at(data + at)) return at;
      mask &= mask - 1;
    }
  }
  return find_pair_tail(data, p, end, nd);
}

// Whether `needle` occurs in data[ls, le), ASCII letters folded or not.
bool holds(const char* data, size_t ls, size_t le, const std::string& needle, bool fold) {
  if (le - ls < needle.size()) return false;
  if (!fold) return memmem(data + ls, le - ls, needle.data(), needle.size()) != nullptr;
  for (size_t i = ls; i + needle.size() <= le; ++i)
    if (fold_equal(data + i, needle)) return true;
  return false;
}

// Positions i in [from, last) where some literal's first two bytes match
// data[i], data[i+1] (a superset when folding: OR 0x20 on both sides).
__attribute__((target("avx2"))) size_t pairs_avx2(const char* data, size_t from, size_t last, const char* a0,
                                                  const char* a1, size_t k, bool fold, size_t& out_mask_base,
                                                  unsigned& out_mask) {
  const __m256i bit = _mm256_set1_epi8(fold ? 0x20 : 0);
  __m256i v0[4], v1[4];
  for (size_t j = 0; j < k; ++j) v0[j] = _mm256_set1_epi8(a0[j]), v1[j] = _mm256_set1_epi8(a1[j]);
  size_t i = from;
  for (; i + 33 <= last + 1 && i + 32 <= last; i += 32) {
    __m256i x0 = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i)), bit);
    __m256i x1 = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 1)), bit);
    __m256i m = _mm256_setzero_si256();
    for (size_t j = 0; j < k; ++j)
      m = _mm256_or_si256(m, _mm256_and_si256(_mm256_cmpeq_epi8(x0, v0[j]), _mm256_cmpeq_epi8(x1, v1[j])));
    unsigned mask = unsigned(_mm256_movemask_epi8(m));
    if (mask) {
      out_mask_base = i;
      out_mask = mask;
      return i;
    }
  }
  return i;  // where the vector loop stopped
}

}  // namespace

size_t ByteSearcher::find_alternative(const char* data, size_t from, size_t n) const {
  const auto& alts = p_.alternatives();
  const bool fold = p_.fold();
  const size_t k = alts.size();
  char a0[4], a1[4];
  for (size_t j = 0; j < k; ++j) {
    a0[j] = char(fold ? (alts[j][0] | 0x20) : alts[j][0]);
    a1[j] = char(fold ? (alts[j][1] | 0x20) : alts[j][1]);
  }
  auto verify = [&](size_t i) {
    for (auto& a : alts)
      if (i + a.size() <= n && (fold ? fold_equal(data + i, a) : std::memcmp(data + i, a.data(), a.size()) == 0))
        return true;
    return false;
  };
  if (n < 2) return npos;
  const size_t last = n - 1;  // a start needs two bytes
  size_t i = from;
  if (kAvx2) {
    while (i < last) {
      size_t base = 0;
      unsigned mask = 0;
      size_t stop = pairs_avx2(data, i, last, a0, a1, k, fold, base, mask);
      if (!mask) {
        i = stop;
        break;
      }
      while (mask) {
        size_t at = base + unsigned(__builtin_ctz(mask));
        if (verify(at)) return at;
        mask &= mask - 1;
      }
      i = base + 32;
    }
  }
  for (; i < last; ++i) {
    char c0 = char(fold ? (data[i] | 0x20) : data[i]), c1 = char(fold ? (data[i + 1] | 0x20) : data[i + 1]);
    for (size_t j = 0; j < k; ++j)
      if (c0 == a0[j] && c1 == a1[j] && verify(i)) return i;
  }
  return npos;
}

bool ByteSearcher::line_matches(const char* data, size_t ls, size_t le) const {
  return RE2::PartialMatch(re2::StringPiece(data + ls, le - ls), *line_);
}

bool ByteSearcher::lines_may_match(const char* data, size_t n) const {
  return multi_->Match(re2::StringPiece(data, n), 0, n, RE2::UNANCHORED, nullptr, 0);
}

bool ByteSearcher::others_in(const char* data, size_t ls, size_t le) const {
  const Required& r = *p_.required();
  for (auto& o : r.others)
    if (!holds(data, ls, le, o, r.fold)) return false;
  return true;
}

size_t ByteSearcher::find_required(const char* data, size_t from, size_t n) const {
  const Required& r = *p_.required();
  size_t len = r.bytes.size();
  if (len >= 2) {
    if (n < len || from > n - len) return npos;
    auto c1 = static_cast<unsigned char>(r.bytes[pair_[0]]), c2 = static_cast<unsigned char>(r.bytes[pair_[1]]);
    char m1 = char(r.fold && ascii_alpha(c1) ? 0x20 : 0), m2 = char(r.fold && ascii_alpha(c2) ? 0x20 : 0);
    if (!r.sets.empty()) {  // both offsets hold sets a single byte finds
      c1 = static_cast<unsigned char>(shape_scan_[0].first), c2 = static_cast<unsigned char>(shape_scan_[1].first);
      m1 = shape_scan_[0].second, m2 = shape_scan_[1].second;
    }
    PairNeedle nd{
        r.bytes, r.fold, pair_[0], pair_[1], char(c1 | m1), char(c2 | m2), m1, m2, r.sets.empty() ? nullptr : &r.sets};
    size_t end = n - len + 1;
    return kAvx2 ? find_pair_avx2(data, from, end, nd) : find_pair_sse2(data, from, end, nd);
  }
  auto b = static_cast<unsigned char>(r.bytes[scan_index_]);
  bool two = r.fold && ascii_alpha(b);
  char lo = char(two ? (b | 0x20) : b);
  size_t i = from + scan_index_;
  while (i + (len - scan_index_) <= n) {
    size_t k;
    if (two) {
      k = memchr_fold(data + i, n - i, lo);
      if (k == npos) return npos;
      k += i;
    } else {
      const void* q = std::memchr(data + i, lo, n - i);
      if (!q) return npos;
      k = size_t(static_cast<const char*>(q) - data);
    }
    size_t start = k - scan_index_;
    if (start + len <= n &&
        (r.fold ? fold_equal(data + start, r.bytes) : std::memcmp(data + start, r.bytes.data(), len) == 0))
      return start;
    i = k + 1;
  }
  return npos;
}

void ByteSearcher::search(const char* data, size_t n, const std::function<void(uint32_t, size_t, size_t)>& on_line) {
  uint32_t line_no = 1;
  size_t counted = 0;
  auto number = [&](size_t ls) {
    line_no += uint32_t(count_nl(data + counted, ls - counted));
    counted = ls;
    return line_no;
  };
  auto line_end = [&](size_t from) {
    const void* q = from < n ? std::memchr(data + from, '\n', n - from) : nullptr;
    return q ? size_t(static_cast<const char*>(q) - data) : n;
  };
  auto line_start = [&](size_t pos, size_t at) {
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
      pos = le + 1;
    }
    return;
  }
  if (p_.required()) {
    const Required& r = *p_.required();
    while (pos <= n) {
      size_t at = find_required(data, pos, n);
      if (at == npos) break;
      size_t ls = line_start(pos, at), le = line_end(at + r.bytes.size());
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
      if (me <= le || line_matches(data, ls, le)) on_line(number(ls), ls, le);
      pos = le + 1;
    }
    return;
  }
  while (pos <= n) {
    size_t le = line_end(pos);
    if (line_matches(data, pos, le)) on_line(number(pos), pos, le);
    pos = le + 1;
  }
}

}  // namespace velmor::search
