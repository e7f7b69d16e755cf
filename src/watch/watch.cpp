/*
 * Keeps the watched folder set in step with what the interface asks for. normalise gives each path
 * a single form, so duplicates compare equal. watch_dirs holds the state's lock throughout. It
 * creates the watcher on first use, stops watching folders that are no longer wanted, and adds the
 * new ones that currently exist as folders.
 */
#include "watch/watch.hpp"

#include <sys/stat.h>

#include "watch/state.hpp"
#include "watch/watcher.hpp"

namespace velmor::watch {

std::string normalise(const std::string& path) {
  bool absolute = !path.empty() && path[0] == '/';
  std::string out = absolute ? "/" : "";
  size_t i = 0;
  bool first = true;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    i = j + 1;
    // Paths compare component by component: empty parts and inner "." vanish.
    if (part.empty() || (part == "." && !(first && !absolute))) continue;
    if (!out.empty() && out.back() != '/') out += '/';
    out += part;
    first = false;
  }
  return out;
}

void watch_dirs(Watch& w, Events& events, const std::vector<std::string>& dirs) {
  std::lock_guard<std::mutex> l(w.m);
  if (!w.watcher) {
    w.watcher = std::make_shared<Watcher>(events);
    w.dirs.clear();
  }
  std::set<std::string> wanted;
  for (const auto& d : dirs) {
    if (d.empty() || d.find('\0') != std::string::npos) continue;
    struct stat st;
    if (::stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) wanted.insert(normalise(d));
  }
  for (auto it = w.dirs.begin(); it != w.dirs.end();) {
    if (wanted.count(*it)) {
      ++it;
      continue;
    }
    w.watcher->remove(*it);
    it = w.dirs.erase(it);
  }
  for (const auto& d : wanted)
    if (!w.dirs.count(d) && w.watcher->add(d)) w.dirs.insert(d);
}

void register_commands(Dispatcher& d, std::shared_ptr<Watch> state) {
  d.add<std::vector<std::string>>("watch_dirs", Runs::Main, {"dirs"}, [state](Call& c, std::vector<std::string> dirs) {
    watch_dirs(*state, c.app.events(), dirs);
  });
}

}  // namespace velmor::watch
