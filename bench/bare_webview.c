/* The peer of the start-up benchmark: a bare WebKitGTK window loading an empty
   page, reporting its first painted frame the same way Velmor does. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

static void painted(WebKitUserContentManager* m, JSCValue* v, gpointer d) {
  (void)m;
  (void)v;
  (void)d;
  printf("first-paint\n");
  fflush(stdout);
  if (!getenv("BARE_STAY")) _exit(0);
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  WebKitUserScript* us = webkit_user_script_new(
      "addEventListener('DOMContentLoaded', () => requestAnimationFrame(() => requestAnimationFrame(() =>"
      " webkit.messageHandlers.startupTrace.postMessage(0))));",
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_content_manager_register_script_message_handler(ucm, "startupTrace");
  g_signal_connect(ucm, "script-message-received::startupTrace", G_CALLBACK(painted), NULL);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, NULL));
  /* BARE_CPU: the same rendering policy as Velmor's window, to see what the
     page itself costs apart from the policy. */
  if (getenv("BARE_CPU"))
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 1400, 900);
  gtk_container_add(GTK_CONTAINER(win), view);
  gtk_widget_show_all(win);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><html><body></body></html>", "about:blank");
  gtk_main();
  return 0;
}
