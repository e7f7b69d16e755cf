#pragma once
// The application handle: what commands, handlers and tasks reach through the
// shell. No GTK or WebKit here. A module's own state is not kept here: the
// composition root (src/lib/compose.cpp) hands it over when the module
// registers its commands.
#include <functional>
#include <string>

#include "core/events.hpp"
#include "core/runtime.hpp"

namespace velmor {

// What modules may ask of the windowing side. The shell fills these in; tests
// may leave them empty or supply their own.
struct ShellOps {
  std::function<void(int code)> exit;                 // end the event loop with a code
  std::function<void(std::string title)> open_print;  // (re)create the print window
  // Prints the calling window; `done` gets the webview's error text, or an
  // empty text once printing ended or the user cancelled.
  std::function<void(const std::string& window, std::function<void(std::string error)> done)> print;
};

class App {
 public:
  App(Events& events, Runtime& runtime) : events_(events), runtime_(runtime) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Events& events() { return events_; }
  Runtime& runtime() { return runtime_; }
  ShellOps& shell() { return shell_; }

 private:
  Events& events_;
  Runtime& runtime_;
  ShellOps shell_;
};

}  // namespace velmor
