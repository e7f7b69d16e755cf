#include "search/pattern_syntax.hpp"

#include <glib.h>

#include <algorithm>
#include <cstring>

#include "search/byte_scan.hpp"

namespace velmor::search {

using scan::ascii_alpha;
using scan::npos;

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

namespace {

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

}  // namespace velmor::search
