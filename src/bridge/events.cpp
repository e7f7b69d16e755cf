#include "bridge/events.hpp"

#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/sealed.hpp"

namespace velmor::bridge {

bool BatchedEvents::emit(std::string_view name, Json payload) {
  if (!valid_name(name)) return false;
  Item item;
  item.text = Json::array({std::string(name), std::move(payload)}).dump(-1, ' ', false, Json::error_handler_t::replace);
  std::lock_guard<std::mutex> l(m_);
  push_locked("", std::move(item));
  return true;
}

bool BatchedEvents::emit_stream(std::string_view stream, std::string_view name, std::string payload_json) {
  if (!valid_name(name)) return false;
  Item item;
  item.text.reserve(name.size() + payload_json.size() + 6);
  item.text.append("[\"").append(name).append("\",").append(payload_json).append("]");
  std::lock_guard<std::mutex> l(m_);
  push_locked(std::string(stream), std::move(item));
  return true;
}

bool BatchedEvents::emit_bytes(std::string_view stream, std::string_view name, uint32_t id, std::string_view bytes) {
  if (!valid_name(name)) return false;
  Item item{std::string(name), std::string(bytes), id, true};
  std::lock_guard<std::mutex> l(m_);
  push_locked(std::string(stream), std::move(item));
  return true;
}

void BatchedEvents::set_carrier(bool on) { carrier_ = on; }

void BatchedEvents::push_locked(const std::string& stream, Item item) {
  auto& q = streams_[stream];
  if (q.empty()) turns_.push_back(stream);
  q.push_back(std::move(item));
  schedule_locked();
}

void BatchedEvents::schedule_locked() {
  if (scheduled_ || in_flight_ > 0) return;
  scheduled_ = true;
  // Ahead of redraws: a keystroke's echo is what the user waits for, and one
  // batch in flight at a time leaves the loop free between batches.
  g_idle_add_full(G_PRIORITY_HIGH_IDLE, flush_cb, this, nullptr);
}

gboolean BatchedEvents::flush_cb(gpointer self) {
  static_cast<BatchedEvents*>(self)->flush();
  return G_SOURCE_REMOVE;
}

// One batch, written for the page once per form and shared by the views.
struct BatchedEvents::Batch {
  std::vector<Item> items;
  std::string json;      // every payload inside the text
  std::string raw_text;  // output as [name, id, offset, length] ...
  int raw_fd = -1;       // ... into this sealed memory file
  uint64_t raw_size = 0;
  ~Batch() {
    if (raw_fd >= 0) ::close(raw_fd);
  }
  const std::string& as_json() {
    if (json.empty()) {
      json = "[";
      for (auto& it : items) {
        if (json.size() > 1) json += ',';
        if (!it.output) {
          json += it.text;
          continue;
        }
        json.append("[\"").append(it.text).append("\",");
        json.append(id_data_json(it.id, it.bytes.data(), it.bytes.size())).append("]");
      }
      json += "]";
    }
    return json;
  }
  // False when no memory file could be made. Each output's bytes lie
  // together in the file, in order, whatever turns the streams took: the page
  // hands a terminal's share of a batch to its emulator as one view.
  bool make_raw() {
    if (raw_fd >= 0) return true;
    using Key = std::pair<std::string_view, uint32_t>;
    std::map<Key, size_t> next;  // sizes, then where each output's next bytes go
    std::vector<Key> order;
    for (auto& it : items) {
      if (!it.output) continue;
      auto [pos, fresh] = next.try_emplace(Key{it.text, it.id}, 0);
      if (fresh) order.push_back(pos->first);
      pos->second += it.bytes.size();
    }
    size_t total = 0;
    for (auto& key : order) {
      size_t size = next[key];
      next[key] = total;
      total += size;
    }
    std::string bytes(total, '\0');
    raw_text = "[";
    for (auto& it : items) {
      if (raw_text.size() > 1) raw_text += ',';
      if (!it.output) {
        raw_text += it.text;
        continue;
      }
      size_t& at = next[Key{it.text, it.id}];
      raw_text.append("[\"").append(it.text).append("\",").append(std::to_string(it.id));
      raw_text.append(",").append(std::to_string(at)).append(",");
      raw_text.append(std::to_string(it.bytes.size())).append("]");
      bytes.replace(at, it.bytes.size(), it.bytes);
      at += it.bytes.size();
    }
    raw_text += "]";
    try {
      raw_fd = sealed_copy(bytes);
    } catch (const Error&) {
      return false;
    }
    raw_size = bytes.size();
    return true;
  }
};

void BatchedEvents::flush() {
  // One call per batch and per view; caps keep one batch small enough that the
  // page stays responsive under a flood (terminal output) and that an event
  // queued meanwhile waits for little. Raw output costs the page a copy only,
  // so a batch takes more of it than of text the page must parse.
  constexpr size_t kMaxBatch = 2000;
  const size_t max_bytes = carrier_ ? 4u << 20 : 1u << 20;
  auto batch = std::make_shared<Batch>();
  std::vector<WebKitWebView*> views;
  {
    std::lock_guard<std::mutex> l(m_);
    scheduled_ = false;
    if (turns_.empty()) return;
    // One event from each stream in turn; a stream with more goes to the back.
    size_t size = 0;
    while (!turns_.empty() && batch->items.size() < kMaxBatch) {
      auto it = streams_.find(turns_.front());
      auto& q = it->second;
      const Item& front = q.front();
      size_t cost = front.text.size() + (carrier_ ? front.bytes.size() : front.bytes.size() / 3 * 4 + 24);
      if (!batch->items.empty() && size + cost > max_bytes) break;
      size += cost;
      batch->items.push_back(std::move(q.front()));
      q.pop_front();
      std::string stream = std::move(turns_.front());
      turns_.pop_front();
      if (q.empty()) streams_.erase(it);
      else turns_.push_back(std::move(stream));
    }
    for (auto& [v, label] : views_) views.push_back(v);
    in_flight_ += (int)views.size();
  }
  for (auto* v : views) {
    if (carrier_) send_raw(v, batch);
    else send_json(v, batch);
  }
  std::lock_guard<std::mutex> l(m_);
  if (!turns_.empty()) schedule_locked();
}

void BatchedEvents::send_json(WebKitWebView* view, const std::shared_ptr<Batch>& batch) {
  // The batch goes as one string argument that the page hands to JSON.parse:
  // far cheaper for the page than parsing the same text as script source.
  static const char* kBody = "return window.__velmorDeliver ? window.__velmorDeliver(JSON.parse(b)) : 0";
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "b", g_variant_new_string(batch->as_json().c_str()));
  webkit_web_view_call_async_javascript_function(view, kBody, -1, g_variant_builder_end(&args), nullptr, nullptr,
                                                 nullptr, eval_done, this);
}

namespace {
struct RawPending {
  BatchedEvents* events;
  std::shared_ptr<BatchedEvents::Batch> batch;
};
}  // namespace

void BatchedEvents::send_raw(WebKitWebView* view, const std::shared_ptr<Batch>& batch) {
  // The bytes go as a memory file the page process reads: a large message
  // body costs WebKit far more than a descriptor.
  if (!batch->make_raw()) return send_json(view, batch);
  GUnixFDList* fds = g_unix_fd_list_new();
  g_unix_fd_list_append(fds, batch->raw_fd, nullptr);
  WebKitUserMessage* msg = webkit_user_message_new_with_fd_list(
      "velmor-events", g_variant_new("(st)", batch->raw_text.c_str(), static_cast<guint64>(batch->raw_size)), fds);
  g_object_unref(fds);
  webkit_web_view_send_message_to_page(view, msg, nullptr, raw_done, new RawPending{this, batch});
}

void BatchedEvents::raw_done(GObject* src, GAsyncResult* res, gpointer pending) {
  std::unique_ptr<RawPending> p(static_cast<RawPending*>(pending));
  GError* err = nullptr;
  WebKitUserMessage* r = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(src), res, &err);
  if (r) g_object_unref(r);
  if (err) {
    bool missing = g_error_matches(err, WEBKIT_USER_MESSAGE_ERROR, WEBKIT_USER_MESSAGE_UNHANDLED_MESSAGE);
    g_error_free(err);
    if (missing) {
      // No extension in the page process: this batch and the next ones as text.
      p->events->carrier_ = false;
      return p->events->send_json(WEBKIT_WEB_VIEW(src), p->batch);
    }
  }
  // An error reply (a page being reloaded or closed) drops the batch.
  p->events->sent();
}

void BatchedEvents::eval_done(GObject* src, GAsyncResult* res, gpointer self) {
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
  if (v) g_object_unref(v);
  if (err) g_error_free(err);  // a page being reloaded or closed drops its batch
  static_cast<BatchedEvents*>(self)->sent();
}

void BatchedEvents::sent() {
  std::lock_guard<std::mutex> l(m_);
  --in_flight_;
  if (!turns_.empty()) schedule_locked();
}

void BatchedEvents::add_view(WebKitWebView* view, std::string label) {
  std::lock_guard<std::mutex> l(m_);
  views_.emplace_back(view, std::move(label));
}

void BatchedEvents::remove_view(WebKitWebView* view) {
  std::lock_guard<std::mutex> l(m_);
  std::erase_if(views_, [&](auto& p) { return p.first == view; });
}

WebKitWebView* BatchedEvents::view(const std::string& label) const {
  std::lock_guard<std::mutex> l(m_);
  for (auto& [v, lb] : views_)
    if (lb == label) return v;
  return nullptr;
}

}  // namespace velmor::bridge
