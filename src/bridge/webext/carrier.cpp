// Loaded by WebKit into every page process of the app. A large answer (file
// bytes, a big JSON text) arrives here as an open file passed with a message
// from the shell; it is read straight into a Uint8Array of the app's top frame
// by threads of their own, and the array is handed to the page when full. This
// avoids the thousands of small messages and copies a fetched body costs, and
// the page's thread only allocates the array. Only the top frame showing the
// app's own page receives anything, through a function its injected script
// defined before any of the page's scripts ran; frames of other origins cannot
// reach it.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include "page.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

using velmor::webext::main_frame;
using velmor::webext::reply;
using velmor::webext::shows_app;

constexpr const char* kMessage = "velmor-answer";
constexpr const char* kReceiver = "__velmorReceive";

// One answer on its way into the page.
struct Job {
  WebKitWebPage* page;  // weak: cleared if the page goes first
  WebKitUserMessage* message;
  JSCContext* ctx;
  JSCValue* array;
  std::string id;
  int fd;
  uint64_t size;
  char* data;
  std::string error;  // set by the reading thread
};

void free_job(gpointer p) {
  auto* job = static_cast<Job*>(p);
  if (job->page) g_object_remove_weak_pointer(G_OBJECT(job->page), reinterpret_cast<gpointer*>(&job->page));
  ::close(job->fd);
  g_object_unref(job->array);
  g_object_unref(job->ctx);
  g_object_unref(job->message);
  delete job;
}

// Reads [from, to) of the answer into the array; an error text or "".
std::string read_range(int fd, char* data, uint64_t from, uint64_t to) {
  while (from < to) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(to - from, 8u << 20));
    ssize_t got = ::pread(fd, data + from, want, static_cast<off_t>(from));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return g_strerror(errno);
    if (got == 0) return "answer shorter than announced";
    from += static_cast<uint64_t>(got);
  }
  return {};
}

// On worker threads: the array's storage does not move and no script sees
// the array before it is full. Most of the time goes into the first touch of
// the array's fresh pages, which several threads share out.
void read_into(GTask* task, gpointer, gpointer p, GCancellable*) {
  auto* job = static_cast<Job*>(p);
  constexpr uint64_t kPart = 16u << 20;
  unsigned parts = static_cast<unsigned>(std::clamp<uint64_t>(job->size / kPart, 1, 4));
  uint64_t step = (job->size / parts + 4095) & ~uint64_t(4095);
  std::vector<std::string> errors(parts);
  std::vector<std::thread> helpers;
  for (unsigned i = 1; i < parts; ++i)
    helpers.emplace_back([&, i] {
      errors[i] = read_range(job->fd, job->data, std::min(job->size, i * step), std::min(job->size, (i + 1) * step));
    });
  errors[0] = read_range(job->fd, job->data, 0, std::min(job->size, step));
  for (auto& t : helpers) t.join();
  for (auto& e : errors)
    if (!e.empty() && job->error.empty()) job->error = e;
  g_task_return_boolean(task, TRUE);
}

// Back on the page's thread.
void hand_over(GObject*, GAsyncResult* res, gpointer) {
  auto* job = static_cast<Job*>(g_task_get_task_data(G_TASK(res)));
  std::string error = job->error;
  if (error.empty() && (!job->page || !shows_app(job->page))) error = "not the app's page";
  if (error.empty()) {
    JSCValue* receiver = jsc_context_get_value(job->ctx, kReceiver);
    if (!jsc_value_is_function(receiver)) {
      error = "no receiver in the page";
    } else {
      JSCValue* r =
          jsc_value_function_call(receiver, G_TYPE_STRING, job->id.c_str(), JSC_TYPE_VALUE, job->array, G_TYPE_NONE);
      if (r) g_object_unref(r);
      if (JSCException* e = jsc_context_get_exception(job->ctx)) {
        const char* text = jsc_exception_get_message(e);
        error = text ? text : "exception";
        jsc_context_clear_exception(job->ctx);
      }
    }
    g_object_unref(receiver);
  }
  // The shell answers the page's call only after this reply, so the array is
  // always there when the page looks for it.
  reply(job->message, error);
}

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), kMessage) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(st)")) || !fds || g_unix_fd_list_get_length(fds) != 1) {
    reply(message, "malformed answer message");
    return TRUE;
  }
  const char* id = nullptr;
  guint64 size = 0;
  g_variant_get(params, "(&st)", &id, &size);
  if (!shows_app(page)) {
    reply(message, "not the app's page");
    return TRUE;
  }
  int fd = g_unix_fd_list_get(fds, 0, nullptr);  // our own duplicate
  if (fd < 0) {
    reply(message, "no descriptor");
    return TRUE;
  }
  JSCContext* ctx = webkit_frame_get_js_context(main_frame(page));
  JSCValue* array = jsc_value_new_typed_array(ctx, JSC_TYPED_ARRAY_UINT8, size);
  if (JSCException* e = jsc_context_get_exception(ctx)) {  // out of memory
    std::string text = jsc_exception_get_message(e) ? jsc_exception_get_message(e) : "no memory";
    jsc_context_clear_exception(ctx);
    if (array) g_object_unref(array);
    g_object_unref(ctx);
    ::close(fd);
    reply(message, text);
    return TRUE;
  }
  gsize length = 0;
  auto* job = new Job{page, WEBKIT_USER_MESSAGE(g_object_ref(message)), ctx, array, id, fd, size, nullptr, {}};
  job->data = static_cast<char*>(jsc_value_typed_array_get_data(array, &length));
  g_object_add_weak_pointer(G_OBJECT(page), reinterpret_cast<gpointer*>(&job->page));
  GTask* task = g_task_new(nullptr, nullptr, hand_over, nullptr);
  g_task_set_task_data(task, job, free_job);
  g_task_run_in_thread(task, read_into);
  g_object_unref(task);
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
  velmor::webext::watch_events(page);
}

// Remembers each page's main frame (the page's own accessor is deprecated);
// its address is checked again at every delivery.
void on_window_object_cleared(WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (webkit_frame_is_main_frame(frame))
    g_object_set_data_full(G_OBJECT(page), "velmor-main-frame", g_object_ref(frame), g_object_unref);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
