#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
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
  void print(const std::string& label, std::function<void(std::string)> done);
  WebKitWebView* main_view() const { return main_view_; }
  GtkWindow* main_window() const { return main_window_; }
  GtkBox* main_box() const { return main_box_; }

 private:
  // One close request waiting for the page's answer.
  struct CloseAsk {
    Windows* self = nullptr;
    bool settled = false;
    void answered(bool handled);
    void no_answer();
  };
  void close_requested();
  void quit_now();
  velmor::App& app_;
  velmor::bridge::Bridge& bridge_;
  GtkWindow* main_window_ = nullptr;
  GtkBox* main_box_ = nullptr;
  WebKitWebView* main_view_ = nullptr;
  GtkWidget* print_window_ = nullptr;
  WebKitWebView* print_view_ = nullptr;
  bool web_process_gone_ = false;
  std::shared_ptr<CloseAsk> close_ask_;  // the latest close request
  GtkWidget* busy_dialog_ = nullptr;     // "not responding" question, while shown
  const CloseAsk* busy_for_ = nullptr;
};

}  // namespace velmor_lib
