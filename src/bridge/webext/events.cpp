// Event batches from the shell that carry terminal output as raw bytes: the
// batch's JSON text (output events as [name, id, offset, length]) and one
// byte string. The bytes go into one Uint8Array of the app's top frame and
// both reach the page's injected delivery function, which makes each output
// event's payload a view on that array. No base64, no JSON string of the
// output, no parse of it in the page.
#include <cstring>
#include <string>

#include "page.hpp"

namespace velmor::webext {

namespace {

constexpr const char* kMessage = "velmor-events";
constexpr const char* kDeliver = "__velmorDeliverBytes";

std::string deliver(WebKitWebPage* page, GVariant* params) {
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(say)"))) return "malformed events message";
  if (!shows_app(page)) return "not the app's page";
  const char* text = nullptr;
  GVariant* bytes = nullptr;
  g_variant_get(params, "(&s@ay)", &text, &bytes);
  gsize n = 0;
  const void* data = g_variant_get_fixed_array(bytes, &n, 1);
  JSCContext* ctx = webkit_frame_get_js_context(main_frame(page));
  std::string error;
  JSCValue* fn = jsc_context_get_value(ctx, kDeliver);
  JSCValue* array = jsc_value_is_function(fn) ? jsc_value_new_typed_array(ctx, JSC_TYPED_ARRAY_UINT8, n) : nullptr;
  if (!array) {
    error = "no receiver in the page";
  } else if (jsc_context_get_exception(ctx)) {
    error = "no memory";  // the array could not be made
  } else {
    gsize length = 0;
    if (n) std::memcpy(jsc_value_typed_array_get_data(array, &length), data, n);
    JSCValue* r = jsc_value_function_call(fn, G_TYPE_STRING, text, JSC_TYPE_VALUE, array, G_TYPE_NONE);
    if (r) g_object_unref(r);
  }
  if (JSCException* e = jsc_context_get_exception(ctx)) {
    const char* what = jsc_exception_get_message(e);
    if (error.empty()) error = what ? what : "exception";
    jsc_context_clear_exception(ctx);
  }
  if (array) g_object_unref(array);
  g_object_unref(fn);
  g_object_unref(ctx);
  g_variant_unref(bytes);
  return error;
}

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), kMessage) != 0) return FALSE;
  // Delivered before the reply: the shell sends the next batch only then.
  reply(message, deliver(page, webkit_user_message_get_parameters(message)));
  return TRUE;
}

}  // namespace

void watch_events(WebKitWebPage* page) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
}

}  // namespace velmor::webext
