#pragma once
// The only WebKit code besides windows: the command message handler, the
// app scheme, byte tickets and batched event delivery.
#include <webkit2/webkit2.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/dispatcher.hpp"
#include "core/envelope.hpp"
#include "core/events.hpp"
#include "core/scheme.hpp"

namespace velmor::bridge {

inline constexpr const char* kAppOrigin = "velmor://app/";

// Events queued from any thread, delivered to every view in one call per batch.
// Each stream has its own queue and a batch takes from them in turn, so a
// terminal's keystroke echo never waits behind another terminal's flood;
// ordinary events share one stream and keep their order. With the page-process
// extension, output bytes travel raw beside the batch's JSON text (see
// webext/events.cpp); without it, as base64 inside the text.
class BatchedEvents : public Events {
 public:
  bool emit(std::string_view name, Json payload) override;
  bool emit_stream(std::string_view stream, std::string_view name, std::string payload_json) override;
  bool emit_bytes(std::string_view stream, std::string_view name, uint32_t id, std::string_view bytes) override;
  void add_view(WebKitWebView* view, std::string label);
  void remove_view(WebKitWebView* view);
  WebKitWebView* view(const std::string& label) const;
  // The page processes load the extension: batches go to it.
  void set_carrier(bool on);

  // One queued event: [name, payload] as JSON text, or output bytes.
  struct Item {
    std::string text;  // the JSON item, or the event name for output
    std::string bytes;
    uint32_t id = 0;
    bool output = false;
  };
  struct Batch;

 private:
  void push_locked(const std::string& stream, Item item);
  void schedule_locked();
  static gboolean flush_cb(gpointer self);
  void flush();
  void send_json(WebKitWebView* view, const std::shared_ptr<Batch>& batch);
  void send_raw(WebKitWebView* view, const std::shared_ptr<Batch>& batch);
  void sent();
  static void eval_done(GObject* src, GAsyncResult* res, gpointer self);
  static void raw_done(GObject* src, GAsyncResult* res, gpointer pending);

  mutable std::mutex m_;
  // Queued items per stream ("" for ordinary events), and the streams with
  // something queued, in the order their turns come.
  std::map<std::string, std::deque<Item>> streams_;
  std::deque<std::string> turns_;
  bool scheduled_ = false;
  int in_flight_ = 0;
  bool carrier_ = false;  // main thread only
  std::vector<std::pair<WebKitWebView*, std::string>> views_;
};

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
  static gboolean on_message(WebKitUserContentManager* ucm, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer view);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  void handle(WebKitWebView* view, const std::string& label, JSCValue* value, WebKitScriptMessageReply* reply);
  std::string user_script() const;
  static void add_startup_trace(WebKitUserContentManager* ucm);
  // VELMOR_DEBUG: the page's console on standard error.
  static void add_console_to_stderr(WebKitUserContentManager* ucm);
  // A one-shot URL for an answer the page fetches once.
  struct Ticket {
    GBytes* bytes = nullptr;        // from memory, or
    std::shared_ptr<const int> fd;  // the first `size` bytes of an open file
    uint64_t size = 0;
    const char* mime = "application/octet-stream";
    gint64 created = 0;
  };
  std::string put_ticket(Ticket t);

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
  std::mutex tickets_m_;
  std::vector<std::pair<std::string, Ticket>> tickets_;  // few at a time
  bool carrier_ = false;                                 // the page processes load the carrier extension
  uint64_t carried_ = 0;                                 // names the answers handed over
};

}  // namespace velmor::bridge
