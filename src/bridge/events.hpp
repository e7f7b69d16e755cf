#pragma once
// Events queued from any thread, delivered to every view in batches.
#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/events.hpp"

namespace velmor::bridge {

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

}  // namespace velmor::bridge
