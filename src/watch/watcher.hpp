#pragma once
// One inotify instance and its reader thread. Changes are gathered for a short
// window and sent as one `fs-changed` event per batch, so a burst of thousands
// of files reaches the interface as a handful of events.
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/events.hpp"
#include "core/fd.hpp"

namespace velmor::watch {

class Watcher {
 public:
  // Throws velmor::Error with the system's text when inotify is unavailable.
  explicit Watcher(Events& events, std::chrono::milliseconds window = std::chrono::milliseconds(50));
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Watches one folder (its entries, not its subfolders); false when that fails.
  bool add(const std::string& dir);
  // Stops watching; errors ignored.
  void remove(const std::string& dir);

 private:
  void run();
  void read_events(std::vector<std::string>& batch);
  void retry_lost(std::vector<std::string>& batch);
  void forget_wd(int wd, bool rm, std::vector<std::string>& batch);

  Events& events_;
  std::chrono::milliseconds window_;
  Fd fd_;         // inotify
  Fd wake_;       // eventfd: the thread leaves
  std::mutex m_;  // guards the maps below; held briefly, never while emitting
  std::unordered_map<int, std::vector<std::string>> paths_;  // watch descriptor -> folders
  std::unordered_map<std::string, int> wds_;
  // Folders still wanted whose watch went away (deleted, moved): watched again
  // as soon as a folder is back at that path.
  std::set<std::string> lost_;
  std::thread thread_;
};

}  // namespace velmor::watch
