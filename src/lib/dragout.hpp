#pragma once
#include <gtk/gtk.h>

#include "dialogues/dialogues.hpp"

namespace velmor_lib {

// Starts a drag of files from `source` (the main window) to other programs,
// with the pointer where it is and the mouse button the user still holds.
// Throws velmor::Error when the toolkit refuses to start it.
void begin_drag_out(GtkWidget* source, const velmor::dialogues::DragRequest& request);

}  // namespace velmor_lib
