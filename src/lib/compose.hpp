#pragma once
// The composition root: which modules make the program, each with its state,
// and the start-up steps. The only place that knows every module.
#include <memory>
#include <optional>
#include <string>

#include "core/app.hpp"
#include "core/dispatcher.hpp"
#include "core/scheme.hpp"
#include "dialogues/dialogues.hpp"
#include "langue/langue.hpp"

namespace velmor_lib {

// What the windowing side hands the modules. Left empty (tests, the command
// listing), the commands that need it answer with their "unavailable" text.
struct ShellParts {
  std::shared_ptr<const velmor::dialogues::Chooser> chooser;
  // Filled in once the window exists, before the start-up steps run.
  std::shared_ptr<velmor::langue::Drawer> menu = std::make_shared<velmor::langue::Drawer>();
  // Filled in once the window exists: drags of files out of the window.
  std::shared_ptr<velmor::dialogues::Dragger> dragger = std::make_shared<velmor::dialogues::Dragger>();
  // The "pageweb" scheme's handler, filled in by the module that serves it.
  std::shared_ptr<velmor::SchemeHandler> pageweb = std::make_shared<velmor::SchemeHandler>();
};

// Every module's commands into one table.
void register_all_commands(velmor::Dispatcher& d, const ShellParts& parts);

// The start-up steps in order, before the loop answers any command; an error
// text when start-up must stop.
std::optional<std::string> run_startup_steps(velmor::App& app, const ShellParts& parts);

}  // namespace velmor_lib
