#pragma once
#include "core/app.hpp"
#include "core/dispatcher.hpp"

namespace velmor {

// Shared states, in start-up order: the first two go before the URL schemes,
// the rest after them.
void register_states_before_schemes(App& app);
void register_states_after_schemes(App& app);

// Every module's commands into one table.
void register_all_commands(Dispatcher& d);

// Runs the start-up hook's steps; returns an error text when start-up must stop.
std::optional<std::string> startup_hook(App& app);

}  // namespace velmor
