#pragma once
#include <gtk/gtk.h>

#include "core/events.hpp"

namespace velmor_lib {

// Files dragged onto the view from other programs are reported to the page as
// `depot-fichiers` events {type: "enter" | "over" | "drop" | "leave", x, y, paths}
// in the view's own coordinates (the page's pixels). The view keeps its own
// drag handling (tabs are dragged inside the page); the page refuses the
// view's default file drop, and the view never leaves the app's page.
void install_drops(GtkWidget* view, velmor::Events& events);

}  // namespace velmor_lib
