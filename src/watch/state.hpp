#pragma once
// The folder watcher: absent until the first folders are watched.
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace velmor::watch {

class Watcher;

struct Watch {
  std::mutex m;                      // held for a whole watch_dirs
  std::shared_ptr<Watcher> watcher;  // null while absent; never dropped once made
  std::set<std::string> dirs;        // watched folders, normalised (no trailing "/")
};

}  // namespace velmor::watch
