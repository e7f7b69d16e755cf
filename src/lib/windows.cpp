#include "lib/windows.hpp"

#include <memory>

#include "core/paths.hpp"
#include "shell/shell.hpp"

namespace velmor_lib {

using namespace velmor;

void Windows::create_main() {
  main_view_ = bridge_.make_view("main");
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  main_window_ = GTK_WINDOW(win);
  gtk_window_set_title(main_window_, kProductName);
  gtk_window_set_default_size(main_window_, 1400, 900);
  GdkGeometry geo{};
  geo.min_width = 800;
  geo.min_height = 500;
  gtk_window_set_geometry_hints(main_window_, nullptr, &geo, GDK_HINT_MIN_SIZE);
  // The menu bar goes above the view (lib/menu.cpp).
  main_box_ = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
  gtk_box_pack_end(main_box_, GTK_WIDGET(main_view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(main_box_));
  g_signal_connect(win, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<Windows*>(self)->close_requested();
                     return TRUE;  // the window goes only with the process
                   }),
                   this);
  // window.close() from the page is a close request like the window manager's.
  g_signal_connect_swapped(main_view_, "close", G_CALLBACK(+[](gpointer self) {
                             static_cast<Windows*>(self)->close_requested();
                           }),
                           this);
  g_signal_connect(main_view_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
                     static_cast<Windows*>(self)->web_process_gone_ = true;
                   }),
                   this);
  gtk_widget_show_all(win);
  webkit_web_view_load_uri(main_view_, "velmor://app/index.html");
}

void Windows::close_requested() {
  if (shell::on_close_request("main") == shell::CloseAction::Allow || web_process_gone_) {
    shell::quitting().exchange(true);
    shell::exit_when_idle(app_);
    return;
  }
  // Hand the request to the page as `quitter`. A page that cannot take it (no
  // listener, a script error, a hung web process) must not keep the window
  // open forever: then the window closes as if the user had confirmed.
  struct Ask {
    Windows* self;
    bool settled = false;
  };
  auto ask = std::make_shared<Ask>(Ask{this});
  auto settle = [](const std::shared_ptr<Ask>& a, bool handled) {
    if (a->settled) return;
    a->settled = true;
    if (!handled) {
      shell::quitting().exchange(true);
      shell::exit_when_idle(a->self->app_);
    }
  };
  using Settle = decltype(settle);
  struct Pending {
    std::shared_ptr<Ask> ask;
    Settle settle;
  };
  const char* js = "window.__velmorDeliver ? window.__velmorDeliver([[\"quitter\", null]]) : 0";
  webkit_web_view_evaluate_javascript(
      main_view_, js, -1, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(p));
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
        bool handled = v && jsc_value_is_number(v) && jsc_value_to_int32(v) > 0;
        if (v) g_object_unref(v);
        if (err) g_error_free(err);
        pending->settle(pending->ask, handled);
      },
      new Pending{ask, settle});
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 3000,
      [](gpointer p) -> gboolean {
        auto* pending = static_cast<Pending*>(p);
        pending->settle(pending->ask, false);
        return G_SOURCE_REMOVE;
      },
      new Pending{ask, settle}, [](gpointer p) { delete static_cast<Pending*>(p); });
}

void Windows::open_print(const std::string& title) {
  // One print window at a time: a new job replaces the window.
  if (print_window_) gtk_widget_destroy(print_window_);
  print_view_ = bridge_.make_view("impression");
  print_window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(print_window_), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(print_window_), 860, 1000);
  gtk_container_add(GTK_CONTAINER(print_window_), GTK_WIDGET(print_view_));
  // The page's "Fermer" calls window.close().
  g_signal_connect_swapped(print_view_, "close", G_CALLBACK(gtk_widget_destroy), print_window_);
  g_signal_connect(print_window_, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer self) {
                     auto* me = static_cast<Windows*>(self);
                     if (me->print_window_ == w) {
                       me->print_window_ = nullptr;
                       me->print_view_ = nullptr;
                     }
                   }),
                   this);
  gtk_widget_show_all(print_window_);
  webkit_web_view_load_uri(print_view_, "velmor://app/print.html");
}

void Windows::print(const std::string& label) {
  WebKitWebView* view = label == "impression" ? print_view_ : main_view_;
  if (!view) throw Error("fenêtre introuvable : " + label);
  WebKitPrintOperation* op = webkit_print_operation_new(view);
  // Test hook, automation mode only: print straight to a PDF file, no dialog.
  const char* to_file = g_getenv("VELMOR_PRINT_TO_FILE");
  if (to_file && bridge_.automation()) {
    GtkPrintSettings* s = gtk_print_settings_new();
    gtk_print_settings_set_printer(s, "Print to File");
    gtk_print_settings_set(s, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
    gchar* uri = g_filename_to_uri(to_file, nullptr, nullptr);
    gtk_print_settings_set(s, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
    g_free(uri);
    webkit_print_operation_set_print_settings(op, s);
    g_object_unref(s);
    webkit_print_operation_print(op);
  } else {
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    webkit_print_operation_run_dialog(op, GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr);
  }
  g_object_unref(op);
}

}  // namespace velmor_lib
