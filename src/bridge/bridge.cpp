#include "bridge/bridge.hpp"

#include "bridge/internal.hpp"

namespace velmor::bridge {

namespace {

// The page-process extension that maps large answers, built beside the
// program. VELMOR_TICKETS_ONLY sends every large answer by URL instead.
std::string carrier_dir() {
  const char* off = g_getenv("VELMOR_TICKETS_ONLY");
  if (off && *off) return {};
  char* exe = g_file_read_link("/proc/self/exe", nullptr);
  if (!exe) return {};
  char* dir = g_path_get_dirname(exe);
  std::string out = std::string(dir) + "/webext";
  g_free(dir);
  g_free(exe);
  return g_file_test((out + "/libvelmor_carrier.so").c_str(), G_FILE_TEST_IS_REGULAR) ? out : std::string();
}

}  // namespace

std::string injected_script(const char* name) {
  std::string path = std::string("/velmor/injected/") + name;
  GBytes* bytes = g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) g_error("no resource %s", path.c_str());
  gsize n = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &n));
  std::string out(data, n);
  g_bytes_unref(bytes);
  return out;
}

Bridge::Bridge(Dispatcher& dispatcher, BatchedEvents& events, bool automation)
    : dispatcher_(dispatcher),
      events_(events),
      automation_(automation),
      debug_(g_getenv("VELMOR_DEBUG") && *g_getenv("VELMOR_DEBUG")),
      token_(random_hex(32)) {
  std::string data_dir = std::string(g_get_user_data_dir()) + "/ch.tolvrik.velmor/webview";
  std::string cache = std::string(g_get_user_cache_dir()) + "/ch.tolvrik.velmor/webview";
  WebKitWebsiteDataManager* dm = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                                 "base-cache-directory", cache.c_str(), nullptr);
  ctx_ = webkit_web_context_new_with_website_data_manager(dm);
  g_object_unref(dm);
  // One page from the program's own resources: no page cache for going back,
  // no disk cache, small memory caches.
  webkit_web_context_set_cache_model(ctx_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(ctx_, "velmor", app_scheme, this, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx_);
  webkit_security_manager_register_uri_scheme_as_secure(sm, "velmor");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "velmor");
  // Document previews, answered on the main thread from the previews cache.
  webkit_web_context_register_uri_scheme(ctx_, "qlpreview", preview_scheme, this, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(sm, "qlpreview");
  if (automation_) webkit_web_context_set_automation_allowed(ctx_, TRUE);
  if (std::string dir = carrier_dir(); !dir.empty()) {
    webkit_web_context_set_web_extensions_directory(ctx_, dir.c_str());
    carrier_ = true;
    events_.set_carrier(true);
  }

  // Unfetched byte tickets are dropped after a minute.
  g_timeout_add_seconds(
      30,
      [](gpointer tickets) -> gboolean {
        static_cast<Tickets*>(tickets)->expire();
        return G_SOURCE_CONTINUE;
      },
      &tickets_);
}

std::string Bridge::user_script() const {
  // ui/js/injected/bridge.js with this run's token and automation flag.
  std::string s = injected_script("bridge.js");
  auto rep = [&](const std::string& from, const std::string& to) {
    auto p = s.find(from);
    if (p != std::string::npos) s.replace(p, from.size(), to);
  };
  rep("@TOKEN@", token_);
  rep("@AUTO@", automation_ ? "true" : "false");
  return s;
}

WebKitWebView* Bridge::make_view(const std::string& label) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  const char* allow[] = {"velmor://app/*", nullptr};
  std::string src = user_script();
  WebKitUserScript* us = webkit_user_script_new(src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "velmor", nullptr);
  if (label == "main" && g_getenv("VELMOR_TRACE_STARTUP")) add_startup_trace(ucm);

  if (debug_) add_console_to_stderr(ucm);

  // The page shows its own menus; the inspector is for tests and debugging.
  // Pages are painted on the CPU: a text interface gains nothing from GL
  // compositing, which costs the web process about 60 MiB and slows its
  // start (a software GL driver when there is no GPU). Under automation the
  // default stays: WebDriver screenshots of a CPU-painted view can hang;
  // VELMOR_CPU_PAINT=1 paints on the CPU there too (benchmarks of the users' mode).
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", automation_ || debug_, "enable-write-console-messages-to-stdout", FALSE,
      "javascript-can-access-clipboard", TRUE, "enable-back-forward-navigation-gestures", FALSE, nullptr);
  if (!automation_ || g_getenv("VELMOR_CPU_PAINT"))
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx_, "user-content-manager", ucm,
                                            "settings", settings, "is-controlled-by-automation", automation_, nullptr));
  g_object_unref(settings);
  g_object_set_data_full(G_OBJECT(view), "velmor-label", g_strdup(label.c_str()), g_free);
  g_object_set_data(G_OBJECT(ucm), "velmor-bridge", this);
  g_signal_connect(ucm, "script-message-with-reply-received::velmor", G_CALLBACK(on_message), view);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  // WebKit's own menu would offer "Reload" (every tab lost without the quit
  // protocol) and "Inspect Element".
  g_signal_connect(view, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer self) -> gboolean { return !static_cast<Bridge*>(self)->debug_; }),
                   this);
  g_object_unref(ucm);  // the view keeps it
  events_.add_view(view, label);
  g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer self) {
                     static_cast<BatchedEvents*>(self)->remove_view(WEBKIT_WEB_VIEW(w));
                   }),
                   &events_);
  return view;
}

gboolean Bridge::on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer self_ptr) {
  auto* self = static_cast<Bridge*>(self_ptr);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    // Reloading the main window would drop every tab without asking; tests
    // and debugging reload on purpose.
    const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), "velmor-label"));
    if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_RELOAD &&
        !g_strcmp0(label, "main") && !self->automation_ && !self->debug_) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // The app's window never leaves the app; web addresses open through the
    // dedicated command instead. Previews load in the app's sandboxed frames
    // (which may not navigate the top), so their schemes are let through, and
    // the Markdown and SVG previews' documents made by the app (srcdoc).
    const char* uri = webkit_uri_request_get_uri(req);
    if (!is_app_uri(uri) && !g_str_has_prefix(uri, "qlpreview://") && !g_str_has_prefix(uri, "pageweb://") &&
        !g_str_has_prefix(uri, "about:srcdoc")) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  } else if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

}  // namespace velmor::bridge
