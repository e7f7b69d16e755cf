/*
 * Builds the shell command line that searches a server folder and turns that command's text output
 * back into hits. search_script quotes root and pattern with shell_quote, so both reach rg or grep
 * as single arguments. parse_hits then reads the output line by line, dropping any line whose
 * shape, line number or path does not fit.
 */
#include "search/remote.hpp"

#include "core/error.hpp"

namespace velmor::search {

// Each inner quote closes the quoted text, adds an escaped quote and reopens it: it's becomes
// 'it'\''s'.
std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string search_script(const std::string& root, const std::string& pattern, bool regex, size_t limit) {
  // A NUL is refused before quoting, since no quoting could carry it.
  if (root.find('\0') != std::string::npos || pattern.find('\0') != std::string::npos) throw Error(kNulRefuse);
  std::string r = shell_quote(root), p = shell_quote(pattern);
  // A folder that cannot be entered exits with status 2 and prints nothing, so it yields no hits.
  std::string s = "cd " + r +
                  " 2>/dev/null || exit 2; if command -v rg >/dev/null 2>&1; then rg -n --no-heading --color never -S "
                  "--hidden -g '!.git' -g '!node_modules' ";
  s += regex ? "" : "-F";
  s += " -e " + p + " . ; else grep -rIn --exclude-dir=.git --exclude-dir=node_modules ";
  s += regex ? "-E" : "-F";
  // head keeps only the first `limit` lines, and error messages from rg or grep are discarded.
  s += " -e " + p + " . ; fi 2>/dev/null | head -n " + std::to_string(limit);
  return s;
}

namespace {

// Accepts an optional "+" and at most ten digits, checked in 64 bits: "4294967296" is refused.
bool parse_u32(std::string_view s, uint32_t& out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 10) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v > 4294967295ull) return false;
  out = uint32_t(v);
  return true;
}

}  // namespace

std::vector<Hit> parse_hits(const std::string& root, std::string_view output) {
  std::string base = root;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::vector<Hit> hits;
  size_t pos = 0;
  while (pos < output.size()) {
    size_t nl = output.find('\n', pos);
    std::string_view line = output.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? output.size() : nl + 1;
    // A final carriage return is removed only from a line that ended with a newline.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, 2) == "./") line.remove_prefix(2);
    size_t c1 = line.find(':');
    if (c1 == std::string_view::npos) continue;
    size_t c2 = line.find(':', c1 + 1);
    // The number lies between the first two colons, so a path holding a colon fails to parse and
    // its line is dropped.
    std::string_view num = line.substr(c1 + 1, c2 == std::string_view::npos ? std::string_view::npos : c2 - c1 - 1);
    Hit h;
    if (!parse_u32(num, h.line)) continue;
    std::string_view rel = line.substr(0, c1);
    // A path with a NUL or a ".." part would point outside the searched
    // root: such lines are not the server's program talking.
    if (rel.empty() || rel.find('\0') != std::string_view::npos) continue;
    bool dotdot = false;
    // Going up to rel.size() also checks the last part: "a/.." gives "a", then "..".
    for (size_t a = 0; a <= rel.size();) {
      size_t b = rel.find('/', a);
      if (b == std::string_view::npos) b = rel.size();
      if (rel.substr(a, b - a) == "..") dotdot = true;
      a = b + 1;
    }
    if (dotdot) continue;
    h.path = base + "/" + std::string(rel);
    h.text = c2 == std::string_view::npos ? std::string() : first_chars(std::string(line.substr(c2 + 1)));
    hits.push_back(std::move(h));
  }
  return hits;
}

}  // namespace velmor::search
