#pragma once
#include <gtk/gtk.h>

#include "dialogues/dialogues.hpp"

namespace velmor_lib {

// The desktop's file chooser (GtkFileChooserNative), shown on the main thread
// for a caller on a worker thread, over the window that has the focus.
velmor::dialogues::Chooser gtk_chooser();

}  // namespace velmor_lib
