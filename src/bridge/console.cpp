// What the page tells the terminal: its console under VELMOR_DEBUG, and its
// first painted frame for the start-up benchmark.
#include <unistd.h>

#include <cstdio>

#include "bridge/bridge.hpp"
#include "bridge/internal.hpp"

namespace velmor::bridge {

void Bridge::add_console_to_stderr(WebKitUserContentManager* ucm) {
  std::string js = injected_script("console.js");
  WebKitUserScript* us = webkit_user_script_new(js.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);
  webkit_user_content_manager_register_script_message_handler(ucm, "velmorConsole");
  g_signal_connect(ucm, "script-message-received::velmorConsole",
                   // This signal of the 4.1 API gives a result wrapping the value,
                   // unlike the one with a reply, which gives the value itself.
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer) {
                     char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(r));
                     std::fprintf(stderr, "console %s\n", text ? text : "");
                     g_free(text);
                   }),
                   nullptr);
}

void Bridge::add_startup_trace(WebKitUserContentManager* ucm) {
  // For the start-up benchmark: report the first painted frame of the page on
  // standard output and leave.
  const char* js =
      "addEventListener('DOMContentLoaded', () => requestAnimationFrame(() => requestAnimationFrame(() =>"
      " webkit.messageHandlers.startupTrace.postMessage(0))));";
  WebKitUserScript* us = webkit_user_script_new(js, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);
  webkit_user_content_manager_register_script_message_handler(ucm, "startupTrace");
  g_signal_connect(ucm, "script-message-received::startupTrace",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
                     std::printf("first-paint\n");
                     std::fflush(stdout);
                     if (!g_strcmp0(g_getenv("VELMOR_TRACE_STARTUP"), "exit")) _exit(0);
                   }),
                   nullptr);
}

}  // namespace velmor::bridge
