#include "lib/drops.hpp"

#include <string>

namespace velmor_lib {

namespace {

// The view's own drop handling is connected before anything we could connect,
// and stops every drag signal: we watch the signals with emission hooks, which
// run before any handler, and leave the handling to the view.
struct Drops {
  velmor::Events* events = nullptr;
  GdkDragContext* current = nullptr;  // the outside drag over the view, not owned
  velmor::Json paths = velmor::Json::array();
};

constexpr const char* kKey = "velmor-drops";

GdkAtom uri_list() { return gdk_atom_intern_static_string("text/uri-list"); }

// A drag from another program that carries file addresses.
bool from_outside(GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context)) return false;
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list()) return true;
  return false;
}

void send(Drops* d, const char* type, int x, int y, velmor::Json paths = velmor::Json::array()) {
  d->events->emit("depot-fichiers", velmor::Json{{"type", type}, {"x", x}, {"y", y}, {"paths", std::move(paths)}});
}

// The view and its drop state, when the signal is one of a watched view's.
Drops* watched(const GValue* params, GtkWidget** view) {
  GObject* obj = static_cast<GObject*>(g_value_get_object(&params[0]));
  if (!obj) return nullptr;
  auto* d = static_cast<Drops*>(g_object_get_data(obj, kKey));
  if (d && view) *view = GTK_WIDGET(obj);
  return d;
}

GdkDragContext* context_of(const GValue* params) { return GDK_DRAG_CONTEXT(g_value_get_object(&params[1])); }

gboolean on_motion(GSignalInvocationHint*, guint n, const GValue* params, gpointer) {
  GtkWidget* view = nullptr;
  Drops* d = n >= 5 ? watched(params, &view) : nullptr;
  if (!d) return TRUE;
  GdkDragContext* context = context_of(params);
  if (!from_outside(context)) return TRUE;
  int x = g_value_get_int(&params[2]);
  int y = g_value_get_int(&params[3]);
  if (d->current != context) {
    d->current = context;
    d->paths = velmor::Json::array();
    GtkWidget* top = gtk_widget_get_toplevel(view);
    if (GTK_IS_WINDOW(top) && !gtk_window_is_active(GTK_WINDOW(top)))
      gtk_window_present_with_time(GTK_WINDOW(top), g_value_get_uint(&params[4]));
    send(d, "enter", x, y);
  }
  send(d, "over", x, y);
  return TRUE;
}

gboolean on_leave(GSignalInvocationHint*, guint n, const GValue* params, gpointer) {
  Drops* d = n >= 3 ? watched(params, nullptr) : nullptr;
  if (!d || context_of(params) != d->current) return TRUE;
  send(d, "leave", 0, 0);
  // GTK leaves just before it drops: forget the drag only once a drop had its turn.
  struct Later {
    GtkWidget* view;
    GdkDragContext* context;
  };
  GtkWidget* view = GTK_WIDGET(g_value_get_object(&params[0]));
  g_object_ref(view);
  g_idle_add(
      [](gpointer p) -> gboolean {
        auto* later = static_cast<Later*>(p);
        if (auto* dd = static_cast<Drops*>(g_object_get_data(G_OBJECT(later->view), kKey));
            dd && dd->current == later->context) {
          dd->current = nullptr;
          dd->paths = velmor::Json::array();
        }
        g_object_unref(later->view);
        delete later;
        return G_SOURCE_REMOVE;
      },
      new Later{view, context_of(params)});
  return TRUE;
}

// The view asks for the addresses as soon as the drag enters; we read them too.
gboolean on_data(GSignalInvocationHint*, guint n, const GValue* params, gpointer) {
  Drops* d = n >= 7 ? watched(params, nullptr) : nullptr;
  if (!d || context_of(params) != d->current) return TRUE;
  auto* data = static_cast<GtkSelectionData*>(g_value_get_boxed(&params[4]));
  if (!data || gtk_selection_data_get_target(data) != uri_list()) return TRUE;
  velmor::Json paths = velmor::Json::array();
  gchar** uris = gtk_selection_data_get_uris(data);
  for (gchar** u = uris; u && *u; ++u) {
    // only local files: other addresses are not the page's to open
    gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
    if (!path) continue;
    gchar* utf8 = g_filename_to_utf8(path, -1, nullptr, nullptr, nullptr);
    if (utf8) paths.push_back(std::string(utf8));
    g_free(utf8);
    g_free(path);
  }
  g_strfreev(uris);
  d->paths = std::move(paths);
  return TRUE;
}

gboolean on_drop(GSignalInvocationHint*, guint n, const GValue* params, gpointer) {
  Drops* d = n >= 5 ? watched(params, nullptr) : nullptr;
  if (!d || context_of(params) != d->current) return TRUE;
  d->current = nullptr;
  if (!d->paths.empty()) send(d, "drop", g_value_get_int(&params[2]), g_value_get_int(&params[3]), d->paths);
  d->paths = velmor::Json::array();
  return TRUE;
}

void hook(const char* signal, GSignalEmissionHook fn) {
  guint id = g_signal_lookup(signal, GTK_TYPE_WIDGET);
  g_signal_add_emission_hook(id, 0, fn, nullptr, nullptr);
}

}  // namespace

void install_drops(GtkWidget* view, velmor::Events& events) {
  static bool hooked = false;
  if (!hooked) {
    hooked = true;
    hook("drag-motion", on_motion);
    hook("drag-leave", on_leave);
    hook("drag-data-received", on_data);
    hook("drag-drop", on_drop);
  }
  auto* d = new Drops{&events};
  g_object_set_data_full(G_OBJECT(view), kKey, d, [](gpointer p) { delete static_cast<Drops*>(p); });
}

}  // namespace velmor_lib
