#include "lib/dragout.hpp"

#include <string>
#include <vector>

#include "core/error.hpp"

namespace velmor_lib {

namespace {

constexpr const char* kUris = "velmor-drag-uris";

// The receiver asks for the data when it drops: the addresses of the drag
// that is running (one at a time: a new drag replaces them).
void on_data_get(GtkWidget* w, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  auto* uris = static_cast<std::vector<std::string>*>(g_object_get_data(G_OBJECT(w), kUris));
  if (!uris) return;
  std::vector<gchar*> list;
  for (auto& u : *uris) list.push_back(u.data());
  list.push_back(nullptr);
  gtk_selection_data_set_uris(data, list.data());
}

}  // namespace

void begin_drag_out(GtkWidget* source, const velmor::dialogues::DragRequest& request) {
  if (!source || !gtk_widget_get_realized(source)) throw velmor::Error("Fenêtre indisponible");
  if (!g_object_get_data(G_OBJECT(source), "velmor-drag-hooked")) {
    g_object_set_data(G_OBJECT(source), "velmor-drag-hooked", GINT_TO_POINTER(1));
    g_signal_connect(source, "drag-data-get", G_CALLBACK(on_data_get), nullptr);
  }
  g_object_set_data_full(G_OBJECT(source), kUris, new std::vector<std::string>(request.uris),
                         [](gpointer p) { delete static_cast<std::vector<std::string>*>(p); });
  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_uri_targets(targets, 0);
  // no event: the toolkit takes the seat's pointer where it is
  GdkDragContext* context = gtk_drag_begin_with_coordinates(
      source, targets, request.move ? GDK_ACTION_MOVE : GDK_ACTION_COPY, 1, nullptr, -1, -1);
  gtk_target_list_unref(targets);
  if (!context) throw velmor::Error("Le glisser n'a pas pu commencer");
  if (!request.icon.empty()) {
    if (GdkPixbuf* icon = gdk_pixbuf_new_from_file(request.icon.c_str(), nullptr)) {
      gtk_drag_set_icon_pixbuf(context, icon, 8, 8);
      g_object_unref(icon);
    }
  }
}

}  // namespace velmor_lib
