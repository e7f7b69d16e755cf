#pragma once
// Folder watching for the interface's local trees, tabs and panels.
#include <memory>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/dispatcher.hpp"
#include "watch/state.hpp"

namespace velmor::watch {

// Makes the watched set equal to the folders of `dirs` that exist (links to
// folders count). Throws velmor::Error when the watcher cannot be created.
void watch_dirs(Watch& w, Events& events, const std::vector<std::string>& dirs);

// The form a folder is kept under: "a//b/./c/" -> "a/b/c".
std::string normalise(const std::string& path);

void register_commands(Dispatcher& d, std::shared_ptr<Watch> state);

}  // namespace velmor::watch
