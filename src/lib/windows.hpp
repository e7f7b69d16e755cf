#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "bridge/bridge.hpp"
#include "core/app.hpp"

namespace velmor_lib {

// The main window ("main") and the print window ("impression").
class Windows {
 public:
  Windows(velmor::App& app, velmor::bridge::Bridge& bridge) : app_(app), bridge_(bridge) {}
  void create_main();
  void open_print(const std::string& title);
  void print(const std::string& label);
  WebKitWebView* main_view() const { return main_view_; }
  GtkWindow* main_window() const { return main_window_; }
  GtkBox* main_box() const { return main_box_; }

 private:
  void close_requested();
  velmor::App& app_;
  velmor::bridge::Bridge& bridge_;
  GtkWindow* main_window_ = nullptr;
  GtkBox* main_box_ = nullptr;
  WebKitWebView* main_view_ = nullptr;
  GtkWidget* print_window_ = nullptr;
  WebKitWebView* print_view_ = nullptr;
  bool web_process_gone_ = false;
};

}  // namespace velmor_lib
