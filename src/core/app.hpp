#pragma once
// The application handle: what commands, handlers and tasks reach through the
// shell. No GTK or WebKit here.
#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <typeindex>

#include "core/events.hpp"
#include "core/runtime.hpp"

namespace velmor {

// What modules may ask of the windowing side. The shell fills these in; tests
// may leave them empty or supply their own.
struct ShellOps {
  std::function<void(int code)> exit;                      // end the event loop with a code
  std::function<void(std::string title)> open_print;       // (re)create the print window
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

  // Shared states, registered once at start-up and kept until the process ends.
  template <class T>
  T& manage(std::shared_ptr<T> state) {
    std::lock_guard<std::mutex> l(m_);
    auto [it, fresh] = states_.emplace(std::type_index(typeid(T)), state);
    if (!fresh) throw std::logic_error(std::string("state registered twice: ") + typeid(T).name());
    return *state;
  }
  template <class T>
  T& state() {
    std::lock_guard<std::mutex> l(m_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) throw std::logic_error(std::string("state never registered: ") + typeid(T).name());
    return *std::any_cast<std::shared_ptr<T>>(it->second);
  }
  template <class T>
  bool has_state() {
    std::lock_guard<std::mutex> l(m_);
    return states_.count(std::type_index(typeid(T))) != 0;
  }

 private:
  Events& events_;
  Runtime& runtime_;
  ShellOps shell_;
  std::mutex m_;
  std::map<std::type_index, std::any> states_;
};

}  // namespace velmor
