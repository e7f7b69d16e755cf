#pragma once
// The folder watcher: absent until the first folders are watched.
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace velmor::watch {

class Watcher;

struct Watch {
  std::mutex m;
  std::shared_ptr<Watcher> watcher;  // null while absent
  std::set<std::string> dirs;
};

}  // namespace velmor::watch
