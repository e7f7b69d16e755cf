#include "lib/windows.hpp"

#include "core/paths.hpp"

namespace velmor_lib {

void Windows::create_main(velmor::bridge::Bridge& bridge, std::function<void()> on_close) {
  on_close_ = std::move(on_close);
  main_view_ = bridge.make_view("main");
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  main_window_ = GTK_WINDOW(win);
  gtk_window_set_title(main_window_, velmor::kProductName);
  gtk_window_set_default_size(main_window_, 1400, 900);
  GdkGeometry geo{};
  geo.min_width = 800;
  geo.min_height = 500;
  gtk_window_set_geometry_hints(main_window_, nullptr, &geo, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(main_view_));
  g_signal_connect(win, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* w = static_cast<Windows*>(self);
                     if (w->on_close_) w->on_close_();
                     return TRUE;
                   }),
                   this);
  gtk_widget_show_all(win);
  webkit_web_view_load_uri(main_view_, "velmor://app/index.html");
}

}  // namespace velmor_lib
