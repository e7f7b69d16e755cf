#pragma once
// What the page-process extension's handlers share: the page's main frame,
// whether it shows the app, and the reply to a message of the shell.
#include <webkit2/webkit-web-extension.h>

#include <string>

namespace velmor::webext {

inline WebKitFrame* main_frame(WebKitWebPage* page) {
  return static_cast<WebKitFrame*>(g_object_get_data(G_OBJECT(page), "velmor-main-frame"));
}

inline bool shows_app(WebKitWebPage* page) {
  WebKitFrame* frame = main_frame(page);
  const char* uri = frame ? webkit_frame_get_uri(frame) : nullptr;
  return uri && g_str_has_prefix(uri, "velmor://app/");
}

inline void reply(WebKitUserMessage* message, const std::string& error) {
  webkit_user_message_send_reply(
      message, webkit_user_message_new(error.empty() ? "ok" : "error",
                                       error.empty() ? nullptr : g_variant_new_string(error.c_str())));
}

// Event batches whose output bytes travel raw (events.cpp).
void watch_events(WebKitWebPage* page);

}  // namespace velmor::webext
