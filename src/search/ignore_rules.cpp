#include "search/ignore_rules.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace velmor::search {

namespace {

// One bracket expression at g[0] == '['; answers whether `c` is in it and
// sets `len` to its length, or 0 when the bracket is not closed.
bool class_match(std::string_view g, unsigned char c, size_t& len) {
  size_t i = 1;
  bool neg = false;
  if (i < g.size() && (g[i] == '!' || g[i] == '^')) {
    neg = true;
    ++i;
  }
  bool hit = false;
  bool first = true;
  while (i < g.size() && (first || g[i] != ']')) {
    first = false;
    unsigned char lo = static_cast<unsigned char>(g[i]);
    if (lo == '\\' && i + 1 < g.size()) lo = static_cast<unsigned char>(g[++i]);
    ++i;
    unsigned char hi = lo;
    if (i + 1 < g.size() && g[i] == '-' && g[i + 1] != ']') {
      hi = static_cast<unsigned char>(g[i + 1]);
      i += 2;
      if (hi == '\\' && i < g.size()) hi = static_cast<unsigned char>(g[i++]);
    }
    if (lo <= c && c <= hi) hit = true;
  }
  if (i >= g.size()) {
    len = 0;
    return false;
  }
  len = i + 1;
  return hit != neg;
}

// Besides match and no match, git's two early stops: a star that cannot
// match the rest anywhere tells the stars before it that extending them
// cannot help either (the text only gets shorter), so each pattern is tried
// in polynomial time; "*a*a*a*a*b" against a long name would otherwise take
// exponential time.
enum class Match { Yes, No, AbortAll, AbortToStarStar };

Match match_here(std::string_view g, std::string_view t) {
  size_t gi = 0, ti = 0;
  while (gi < g.size()) {
    char p = g[gi];
    if (p == '*') {
      bool dbl = gi + 1 < g.size() && g[gi + 1] == '*';
      if (dbl) {
        // "**" counts only alone between slashes (or at the ends).
        bool start_ok = gi == 0 || g[gi - 1] == '/';
        size_t after = gi + 2;
        while (after < g.size() && g[after] == '*') ++after;
        bool end_ok = after == g.size() || g[after] == '/';
        if (start_ok && end_ok) {
          if (after == g.size()) return Match::Yes;  // trailing "/**": everything inside
          // "**/": zero or more whole folders
          std::string_view rest = g.substr(after + 1);
          std::string_view tt = t.substr(ti);
          Match m = match_here(rest, tt);
          if (m == Match::Yes || m == Match::AbortAll) return m;
          for (size_t k = 0; k < tt.size(); ++k) {
            if (tt[k] != '/') continue;
            m = match_here(rest, tt.substr(k + 1));
            if (m == Match::Yes || m == Match::AbortAll) return m;
          }
          return Match::No;
        }
        while (gi < g.size() && g[gi] == '*') ++gi;  // several stars: one star
        --gi;
      }
      std::string_view rest = g.substr(gi + 1);
      for (size_t k = ti;; ++k) {
        Match m = match_here(rest, t.substr(k));
        if (m != Match::No) return m;
        if (k >= t.size()) return Match::AbortAll;
        if (t[k] == '/') return Match::AbortToStarStar;
      }
    }
    if (ti >= t.size()) return Match::AbortAll;
    if (p == '?') {
      if (t[ti] == '/') return Match::No;
      ++gi, ++ti;
      continue;
    }
    if (p == '[') {
      size_t len = 0;
      bool in = class_match(g.substr(gi), static_cast<unsigned char>(t[ti]), len);
      if (len == 0) {  // unclosed: a plain "["
        if (t[ti] != '[') return Match::No;
        ++gi, ++ti;
        continue;
      }
      if (!in || t[ti] == '/') return Match::No;
      gi += len, ++ti;
      continue;
    }
    if (p == '\\' && gi + 1 < g.size()) p = g[++gi];
    if (t[ti] != p) return Match::No;
    ++gi, ++ti;
  }
  return ti == t.size() ? Match::Yes : Match::No;
}

}  // namespace

bool glob_match(std::string_view glob, std::string_view text) { return match_here(glob, text) == Match::Yes; }

IgnoreRules::IgnoreRules(std::string_view contents) {
  size_t pos = 0;
  while (pos <= contents.size()) {
    size_t nl = contents.find('\n', pos);
    if (nl == std::string_view::npos) nl = contents.size();
    std::string_view line = contents.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    // trailing spaces go unless escaped
    size_t end = line.size();
    while (end > 0 && line[end - 1] == ' ' && !(end >= 2 && line[end - 2] == '\\')) --end;
    line = line.substr(0, end);
    if (line.empty()) continue;
    Rule r;
    if (line[0] == '!') {
      r.negated = true;
      line.remove_prefix(1);
    } else if (line.size() >= 2 && line[0] == '\\' && (line[1] == '!' || line[1] == '#')) {
      line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/' && !(line.size() >= 2 && line[line.size() - 2] == '\\')) {
      r.dir_only = true;
      while (!line.empty() && line.back() == '/') line.remove_suffix(1);
    }
    if (line.empty()) continue;
    r.basename = line.find('/') == std::string_view::npos;
    if (!r.basename && line[0] == '/') line.remove_prefix(1);
    if (line.empty()) continue;
    r.glob = std::string(line);
    rules_.push_back(std::move(r));
  }
}

IgnoreRules IgnoreRules::from_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, size_t(n));
    if (data.size() > (8u << 20)) break;
  }
  ::close(fd);
  return IgnoreRules(data);
}

IgnoreMatch IgnoreRules::match(std::string_view rel, bool is_dir) const {
  std::string_view base = rel;
  if (auto s = rel.rfind('/'); s != std::string_view::npos) base = rel.substr(s + 1);
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    if (glob_match(it->glob, it->basename ? base : rel))
      return it->negated ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
  }
  return IgnoreMatch::None;
}

}  // namespace velmor::search
