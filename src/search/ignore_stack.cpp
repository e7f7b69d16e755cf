/*
 * Finds the ignore rules that apply to a path as a chain of per-folder nodes, from "/" down to the
 * search root and then into each subfolder. Each node holds its folder's ".ignore", ".gitignore"
 * and ".git/info/exclude" rules, and all nodes share one pointer to the user's global excludes.
 * ignored() walks from a node up toward the top, keeping for each kind the nearest folder's
 * answer, and stops reading ".gitignore" and exclude files above the first folder holding ".git".
 * global_excludes() finds the user's excludes file through git's config files.
 */
#include "search/ignore_stack.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "core/paths.hpp"

namespace velmor::search {

namespace {

bool exists(const std::string& p) {
  struct stat st;
  // lstat, so a ".git" that is a file or a symlink still counts as present; is_dir follows links.
  return ::lstat(p.c_str(), &st) == 0;
}

bool is_dir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string trim(std::string s) {
  size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

// core.excludesFile from one git config file; "" when not set.
std::string excludes_file_in(const std::string& config) {
  std::ifstream in(config);
  std::string line, section, found;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      // Takes the text from index 1 up to the first ']': "[core]" gives "core", while a
      // sub-section header such as [core "x"] never equals "core".
      section = line.substr(1, line.find(']') == std::string::npos ? std::string::npos : line.find(']') - 1);
      for (auto& c : section) c = char(std::tolower(static_cast<unsigned char>(c)));
      continue;
    }
    if (section != "core") continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(line.substr(0, eq));
    for (auto& c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (key != "excludesfile") continue;
    std::string v = trim(line.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    // Later settings overwrite earlier ones, so the last core.excludesFile in the file is
    // returned.
    found = v;
  }
  return found;
}

}  // namespace

std::shared_ptr<const IgnoreRules> global_excludes() {
  std::string home = home_folder();
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // An empty XDG_CONFIG_HOME counts as unset and falls back to "$HOME/.config".
  std::string xdg_dir = xdg && *xdg ? std::string(xdg) : (home.empty() ? "" : home + "/.config");
  std::string file;
  if (!home.empty()) file = excludes_file_in(home + "/.gitconfig");
  if (file.empty() && !xdg_dir.empty()) file = excludes_file_in(xdg_dir + "/git/config");
  // Only a leading "~" is expanded, and only when a home folder is known.
  if (!file.empty() && file[0] == '~' && !home.empty()) file = home + file.substr(1);
  if (file.empty() && !xdg_dir.empty()) file = xdg_dir + "/git/ignore";
  if (file.empty()) return nullptr;
  auto rules = std::make_shared<IgnoreRules>(IgnoreRules::from_file(file));
  // Returning null for a file without rules lets nodes stay trivial.
  if (rules->empty()) return nullptr;
  return rules;
}

IgnoreNode IgnoreStack::for_root(const std::string& root, std::shared_ptr<const IgnoreRules> global) {
  // Folders from "/" down to the root, each with what it holds.
  std::string r = root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  // "/a/b/" is trimmed to "/a/b" and gives "", "/a", "/a/b"; a relative root becomes a single
  // node.
  std::vector<std::string> dirs;
  if (!r.empty() && r[0] == '/') {
    dirs.push_back("");
    size_t pos = 1;
    while (pos < r.size()) {
      size_t s = r.find('/', pos);
      if (s == std::string::npos) s = r.size();
      dirs.push_back(r.substr(0, s));
      pos = s + 1;
    }
  } else {
    dirs.push_back(r);
  }
  auto top = std::make_shared<IgnoreStack>();
  top->global_ = std::move(global);
  top->dir_ = "\x01";  // matches no path: holds only the global rules
  IgnoreNode node = top;
  for (auto& d : dirs) {
    std::string base = d.empty() ? "" : d;
    node = child(node, d, exists(base + "/.ignore"), exists(base + "/.gitignore"), exists(base + "/.git"));
  }
  return node;
}

IgnoreNode IgnoreStack::child(const IgnoreNode& parent, std::string dir, bool has_ignore, bool has_gitignore,
                              bool has_git) {
  auto n = std::make_shared<IgnoreStack>();
  n->parent_ = parent;
  n->global_ = parent ? parent->global_ : nullptr;
  n->dir_ = std::move(dir);
  n->has_git_ = has_git;
  if (has_ignore) n->ignore_ = IgnoreRules::from_file(n->dir_ + "/.ignore");
  if (has_gitignore) n->gitignore_ = IgnoreRules::from_file(n->dir_ + "/.gitignore");
  // The exclude file is read only when ".git" is a real folder, not a ".git" file.
  if (has_git && is_dir(n->dir_ + "/.git")) n->exclude_ = IgnoreRules::from_file(n->dir_ + "/.git/info/exclude");
  // A node stays trivial only if its parent is, it read no rules, and global excludes do not apply
  // here through a repository.
  n->trivial_ = (!parent || parent->trivial_) && n->ignore_.empty() && n->gitignore_.empty() && n->exclude_.empty() &&
                !(n->global_ && has_git);
  if (parent && !parent->trivial_) n->trivial_ = false;
  return n;
}

bool IgnoreStack::ignored(std::string_view path, bool is_dir) const {
  if (trivial_) return false;
  IgnoreMatch m_ignore = IgnoreMatch::None, m_gi = IgnoreMatch::None, m_ex = IgnoreMatch::None;
  bool any_git = false, saw_git = false;
  std::string_view repo_rel;
  for (const IgnoreStack* n = this; n && n->dir_ != "\x01"; n = n->parent_.get()) {
    // path relative to n's folder
    if (path.size() <= n->dir_.size() + 1) continue;
    // With dir_ "/a" and path "/a/b/c", rel is "b/c"; the "/" root node has dir_ "" and strips
    // only the leading "/".
    std::string_view rel = path.substr(n->dir_.size() + 1);
    // The walk goes upward and only a None answer is replaced, so the nearest folder with an
    // opinion wins within each kind.
    if (m_ignore == IgnoreMatch::None && !n->ignore_.empty()) m_ignore = n->ignore_.match(rel, is_dir);
    if (!saw_git) {
      if (m_gi == IgnoreMatch::None && !n->gitignore_.empty()) m_gi = n->gitignore_.match(rel, is_dir);
      if (m_ex == IgnoreMatch::None && !n->exclude_.empty()) m_ex = n->exclude_.match(rel, is_dir);
    }
    // The first folder holding ".git" is the repository's top: its own ".gitignore" was read just
    // above, but none beyond it will be.
    if (n->has_git_ && !saw_git) {
      saw_git = true;
      any_git = true;
      repo_rel = rel;
    }
  }
  // ".ignore" answers first, including a "!" whitelist, before ".gitignore", exclude and global
  // rules, which count only inside a repository; global rules see the path relative to the
  // repository's top.
  IgnoreMatch m = m_ignore;
  if (m == IgnoreMatch::None && any_git) m = m_gi;
  if (m == IgnoreMatch::None && any_git) m = m_ex;
  if (m == IgnoreMatch::None && any_git && global_) m = global_->match(repo_rel, is_dir);
  return m == IgnoreMatch::Ignore;
}

}  // namespace velmor::search
