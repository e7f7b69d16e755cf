#pragma once
// The rules of one ignore file (.gitignore, .ignore, an exclude file), in
// git's documented syntax: blank lines and "#" comments skipped, "!" negates,
// a trailing "/" matches folders only, a "/" elsewhere anchors the pattern to
// the file's folder, "*", "?", "[...]" and "**" as git reads them. Within one
// file the last matching rule decides.
#include <string>
#include <string_view>
#include <vector>

namespace velmor::search {

enum class IgnoreMatch { None, Ignore, Whitelist };

class IgnoreRules {
 public:
  IgnoreRules() = default;
  explicit IgnoreRules(std::string_view contents);
  // Reads `path`; a missing or unreadable file gives no rules.
  static IgnoreRules from_file(const std::string& path);

  bool empty() const { return rules_.empty(); }
  // `rel`: the path relative to the file's folder, "/"-separated, no leading "/".
  IgnoreMatch match(std::string_view rel, bool is_dir) const;

 private:
  struct Rule {
    std::string glob;  // matched against the whole relative path
    bool negated = false;
    bool dir_only = false;
    bool basename = false;  // no "/" in the pattern: matched against the last component
  };
  std::vector<Rule> rules_;
};

// git's wildmatch with "/" special (WM_PATHNAME): "*" and "?" never cross
// "/", "**/" and "/**" span folders.
bool glob_match(std::string_view glob, std::string_view text);

}  // namespace velmor::search
