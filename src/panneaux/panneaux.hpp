#pragma once
// User panels: the panel files and the command runner, as commands.
#include "core/dispatcher.hpp"

namespace velmor::panneaux {

void register_commands(Dispatcher& d);

}  // namespace velmor::panneaux
