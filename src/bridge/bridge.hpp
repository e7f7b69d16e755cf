#pragma once
// The only WebKit code besides windows. Its parts, one file each: the views
// and their injected script (bridge.cpp), batched event delivery (events.cpp),
// the page's calls and their replies with the page-process carrier
// (reply.cpp), early answers (early.cpp), byte tickets (tickets.cpp), the URI
// schemes (schemes.cpp) and the page's console (console.cpp).
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "bridge/events.hpp"
#include "bridge/tickets.hpp"
#include "core/dispatcher.hpp"
#include "core/envelope.hpp"
#include "core/scheme.hpp"

namespace velmor::bridge {

inline constexpr const char* kAppOrigin = "velmor://app/";

class Bridge {
 public:
  Bridge(Dispatcher& dispatcher, BatchedEvents& events, bool automation);

  WebKitWebContext* context() const { return ctx_; }
  // A web view for one window label, wired to the command handler.
  WebKitWebView* make_view(const std::string& label);
  bool automation() const { return automation_; }
  // A scheme answered off the main thread (web-page previews); its answers
  // are never cached by the view.
  void add_scheme(const char* name, std::shared_ptr<const SchemeHandler> handler);

 private:
  static void app_scheme(WebKitURISchemeRequest* req, gpointer self);
  static void preview_scheme(WebKitURISchemeRequest* req, gpointer self);
  static void async_scheme(WebKitURISchemeRequest* req, gpointer handler);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  std::string user_script() const;
  static void add_startup_trace(WebKitUserContentManager* ucm);
  // VELMOR_DEBUG: the page's console on standard error.
  static void add_console_to_stderr(WebKitUserContentManager* ucm);

 public:
  // What the page makes of a large answer's bytes: a JSON text, bytes, or
  // the text that goes into `field` of a record (a Text answer).
  struct Shape {
    bool json = false;
    std::string record, field;
    static Shape of(const Answer& a);
    // The reply naming where the bytes are (`how`: "buf", "bytes", ...).
    std::string reply(const char* how, const std::string& where, uint64_t size) const;
  };

 private:
  static gboolean on_message(WebKitUserContentManager* ucm, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer view);
  void handle(WebKitWebView* view, const std::string& label, JSCValue* value, WebKitScriptMessageReply* reply);
  // The reply text for a large answer sent by a one-shot URL.
  std::string ticket_reply(Answer& a, const Shape& shape);
  // Large answers by an open file the page process reads into the page (see
  // webext/carrier.cpp); `done` gets the reply text. Falls back to a ticket.
  void carry(WebKitWebView* view, Answer a, std::function<void(std::string)> done);
  void send_carried(WebKitWebView* view, Answer file, Shape shape, std::function<void(std::string)> done);
  static void carried(GObject* view, GAsyncResult* res, gpointer pending);
  // The reply text for any answer of the page's call.
  void answer(WebKitWebView* view, Answer a, std::function<void(std::string)> done);
  // Bytes the page process copies while their command still runs (see Early).
  class Streamed;

  Dispatcher& dispatcher_;
  BatchedEvents& events_;
  bool automation_;
  bool debug_;  // VELMOR_DEBUG set: WebKit's menu, the inspector and reloads allowed
  std::string token_;
  WebKitWebContext* ctx_ = nullptr;
  Tickets tickets_;
  bool carrier_ = false;  // the page processes load the carrier extension
  uint64_t carried_ = 0;  // names the answers handed over
};

}  // namespace velmor::bridge
