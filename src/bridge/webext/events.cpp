// Event batches from the shell that carry terminal output as raw bytes: the
// batch's JSON text (output events as [name, id, offset, length]) and a
// sealed memory file holding the bytes. The bytes go into a Uint8Array the
// app's top frame lends (it reuses a few under a flood: no fresh memory to
// zero and fault in per batch) and both reach the page's injected delivery
// function, which makes each output event's payload a view on that array. No
// base64, no JSON string of the output, no parse of it in the page.
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "page.hpp"

namespace velmor::webext {

namespace {

constexpr const char* kMessage = "velmor-events";
constexpr const char* kDeliver = "__velmorDeliverBytes";
constexpr const char* kLend = "__velmorLendBytes";

std::string deliver(WebKitWebPage* page, WebKitUserMessage* message) {
  GVariant* params = webkit_user_message_get_parameters(message);
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(st)")) || !fds || g_unix_fd_list_get_length(fds) != 1)
    return "malformed events message";
  if (!shows_app(page)) return "not the app's page";
  const char* text = nullptr;
  guint64 size = 0;
  g_variant_get(params, "(&st)", &text, &size);
  int fd = g_unix_fd_list_get(fds, 0, nullptr);  // our own duplicate
  if (fd < 0) return "no descriptor";
  JSCContext* ctx = webkit_frame_get_js_context(main_frame(page));
  std::string error;
  JSCValue* fn = jsc_context_get_value(ctx, kDeliver);
  JSCValue* lend = jsc_context_get_value(ctx, kLend);
  JSCValue* array = jsc_value_is_function(fn) && jsc_value_is_function(lend)
                        ? jsc_value_function_call(lend, G_TYPE_DOUBLE, static_cast<double>(size), G_TYPE_NONE)
                        : nullptr;
  if (!array) {
    error = "no receiver in the page";
  } else if (!jsc_context_get_exception(ctx)) {  // else no memory for the array
    gsize length = 0;
    char* data = jsc_value_is_typed_array(array) && jsc_value_typed_array_get_type(array) == JSC_TYPED_ARRAY_UINT8
                     ? static_cast<char*>(jsc_value_typed_array_get_data(array, &length))
                     : nullptr;
    error = data && length >= size ? fill(fd, data, 0, size) : "no array for the bytes";
    if (error.empty()) {
      JSCValue* r = jsc_value_function_call(fn, G_TYPE_STRING, text, JSC_TYPE_VALUE, array, G_TYPE_NONE);
      if (r) g_object_unref(r);
    }
  }
  if (JSCException* e = jsc_context_get_exception(ctx)) {
    const char* what = jsc_exception_get_message(e);
    if (error.empty()) error = what ? what : "exception";
    jsc_context_clear_exception(ctx);
  }
  ::close(fd);
  if (array) g_object_unref(array);
  g_object_unref(lend);
  g_object_unref(fn);
  g_object_unref(ctx);
  return error;
}

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), kMessage) != 0) return FALSE;
  // Delivered before the reply: the shell sends the next batch only then.
  reply(message, deliver(page, message));
  return TRUE;
}

}  // namespace

void watch_events(WebKitWebPage* page) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
}

}  // namespace velmor::webext
