#pragma once
// The ignore files met on the way down to a folder, one node per folder.
// Precedence, nearest folder first within each kind: ".ignore" files, then
// ".gitignore" files inside a git repository, then the repository's
// info/exclude, then the user's global excludes; the first kind that has an
// opinion decides. ".gitignore" files above the repository's top are not
// read, and without a repository only ".ignore" files count.
#include <memory>
#include <string>
#include <string_view>

#include "search/ignore_rules.hpp"

namespace velmor::search {

class IgnoreStack;
using IgnoreNode = std::shared_ptr<const IgnoreStack>;

class IgnoreStack {
 public:
  // The chain for `root`, with the ignore files of every parent folder.
  // `global`: the user's global excludes (see global_excludes()).
  static IgnoreNode for_root(const std::string& root, std::shared_ptr<const IgnoreRules> global);

  // The node of `dir` (an absolute path, child of this node's folder), with
  // what the folder holds: has_ignore/has_gitignore say whether to read the
  // files, has_git whether a ".git" entry is there.
  static IgnoreNode child(const IgnoreNode& parent, std::string dir, bool has_ignore, bool has_gitignore, bool has_git);

  // Whether the entry at absolute `path` (inside this node's folder) is ignored.
  bool ignored(std::string_view path, bool is_dir) const;

  const std::string& dir() const { return dir_; }
  // No rules anywhere in the chain: callers may skip ignored().
  bool trivial() const { return trivial_; }

 private:
  IgnoreNode parent_;
  std::string dir_;  // absolute, without trailing "/" ("" for "/")
  IgnoreRules ignore_, gitignore_, exclude_;
  std::shared_ptr<const IgnoreRules> global_;
  bool has_git_ = false;
  bool trivial_ = true;
};

// The user's global git excludes: core.excludesFile of ~/.gitconfig or
// $XDG_CONFIG_HOME/git/config, else $XDG_CONFIG_HOME/git/ignore.
std::shared_ptr<const IgnoreRules> global_excludes();

}  // namespace velmor::search
