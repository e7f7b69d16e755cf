#pragma once
// Draws the menu model with GTK and runs its shortcuts.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <vector>

#include "core/app.hpp"
#include "langue/langue.hpp"

namespace velmor_lib {

class MenuBar {
 public:
  explicit MenuBar(velmor::App& app) : app_(app) {}
  MenuBar(const MenuBar&) = delete;
  MenuBar& operator=(const MenuBar&) = delete;

  // The bar goes at the top of `box`; the window's key presses come here
  // before the toolkit's own handling. Call before the first install.
  void attach(GtkWindow* window, GtkBox* box, WebKitWebView* view);
  // Replaces the drawn bar; throws velmor::Error when not attached.
  void install(const velmor::langue::Menu& menu);
  velmor::langue::Drawer drawer();

  GtkWidget* bar() const { return bar_; }

  // What activating an item does.
  void click(const std::string& id);
  void run(velmor::langue::Action action);

 private:
  static gboolean on_key(GtkWidget* window, GdkEventKey* event, gpointer self);
  GtkWidget* draw(const velmor::langue::Element& e);

  velmor::App& app_;
  GtkWindow* window_ = nullptr;
  GtkBox* box_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* bar_ = nullptr;
  velmor::langue::About about_;
  std::vector<velmor::langue::Shortcut> shortcuts_;
};

// A key press as the menu's shortcut matching sees it.
velmor::langue::Key key_of(const GdkEventKey* event);

}  // namespace velmor_lib
