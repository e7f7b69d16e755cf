#pragma once
// Quitting, the print flow and files handed over by the system: the decisions,
// without the windows (the shell draws those through ShellOps).
#include <atomic>
#include <memory>

#include "core/dispatcher.hpp"
#include "shell/state.hpp"

namespace velmor::shell {

// Process-wide: set once by app_quit, never cleared.
std::atomic<bool>& quitting();

// What a close request of a window becomes.
enum class CloseAction { Allow, AskInterface };
CloseAction on_close_request(const std::string& label);

// Ends the program once saves and transfers in flight are done (about 10 s at
// most), keeping the main loop turning meanwhile.
void exit_when_idle(App& app);

void register_commands(Dispatcher& d, std::shared_ptr<State> state);

}  // namespace velmor::shell
