#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>

#include "bridge/bridge.hpp"

namespace velmor_lib {

// The main window ("main") and, later, the print window.
class Windows {
 public:
  void create_main(velmor::bridge::Bridge& bridge, std::function<void()> on_close);
  WebKitWebView* main_view() const { return main_view_; }
  GtkWindow* main_window() const { return main_window_; }

 private:
  GtkWindow* main_window_ = nullptr;
  WebKitWebView* main_view_ = nullptr;
  std::function<void()> on_close_;
};

}  // namespace velmor_lib
