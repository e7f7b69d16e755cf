// The page's calls and their replies: small answers inside the reply text,
// large ones beside it, through the page-process carrier or a one-shot URL.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <optional>

#include "bridge/bridge.hpp"
#include "bridge/early.hpp"
#include "bridge/internal.hpp"
#include "core/sealed.hpp"

namespace velmor::bridge {

namespace {
constexpr const char* kCarrierMessage = "velmor-answer";
}  // namespace

gboolean Bridge::on_message(WebKitUserContentManager* ucm, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer view) {
  auto* self = static_cast<Bridge*>(g_object_get_data(G_OBJECT(ucm), "velmor-bridge"));
  const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), "velmor-label"));
  self->handle(WEBKIT_WEB_VIEW(view), label ? label : "", value, reply);
  return TRUE;
}

void Bridge::handle(WebKitWebView* view, const std::string& label, JSCValue* value, WebKitScriptMessageReply* reply) {
  JSCContext* jsctx = jsc_value_get_context(value);
  auto send = [](WebKitScriptMessageReply* r, JSCContext* c, const std::string& text) {
    JSCValue* v = jsc_value_new_string(c, text.c_str());
    webkit_script_message_reply_return_value(r, v);
    g_object_unref(v);
  };
  std::optional<PageMessage> msg;
  if (jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    msg = parse_page_message(s ? s : "");
    g_free(s);
  }
  // Only the top frame of the app's own page holds the token; anything else,
  // and any page that is not the app, is refused.
  if (!msg || !same_secret(msg->token, token_) || !is_app_uri(webkit_web_view_get_uri(view))) {
    send(reply, jsctx, envelope(Answer::error("Appel refusé")));
    return;
  }
  if (msg->kind == "emit") {
    bool ok = events_.emit(msg->name, std::move(msg->args));
    send(reply, jsctx, envelope(ok ? Answer::json(nullptr) : Answer::error("Nom d'événement invalide : " + msg->name)));
    return;
  }
  // The print window shows rendered documents: it may only take its job and print.
  if (label == "impression" && msg->name != "print_take" && msg->name != "print_now") {
    send(reply, jsctx, envelope(Answer::error("Appel refusé")));
    return;
  }
  Invocation inv{msg->name, std::move(msg->args), msg->raw, label};
  std::string name = inv.name;
  webkit_script_message_reply_ref(reply);
  g_object_ref(jsctx);
  auto done = [reply, jsctx, send](const std::string& text) {
    send(reply, jsctx, text);
    webkit_script_message_reply_unref(reply);
    g_object_unref(jsctx);
  };
  std::shared_ptr<Streamed> early;
  if (carrier_) inv.early = early = std::make_shared<Streamed>(this, view);
  bool handled = dispatcher_.dispatch(std::move(inv), [this, view, done, early](Answer a) {
    if (early) early->finish(std::move(a), done);
    else answer(view, std::move(a), done);
  });
  if (!handled) done(envelope(Answer::error(Dispatcher::not_found(name))));
}

void Bridge::answer(WebKitWebView* view, Answer a, std::function<void(std::string)> done) {
  // Bytes, files and large results travel beside the reply: a reply string
  // of many megabytes blocks both processes while it is copied. A long text
  // goes as its raw UTF-8 bytes, which the page decodes once, beside its
  // small record: no escaping here, no parsing of the text there.
  constexpr size_t kInlineLimit = 1 << 20;
  constexpr size_t kTextInlineLimit = 256 << 10;
  bool large = a.kind == Answer::Kind::Bytes || a.kind == Answer::Kind::File ||
               (a.kind == Answer::Kind::Json && a.text.size() > kInlineLimit) ||
               (a.kind == Answer::Kind::Text && a.body.size() > kTextInlineLimit);
  if (!large) return done(envelope(a));
  if (carrier_) return carry(view, std::move(a), done);
  done(ticket_reply(a, Shape::of(a)));
}

Bridge::Shape Bridge::Shape::of(const Answer& a) {
  Shape s;
  s.json = a.kind == Answer::Kind::Json;
  if (a.kind == Answer::Kind::Text) {
    s.record = a.text;
    s.field = a.field;
  }
  return s;
}

std::string Bridge::Shape::reply(const char* how, const std::string& where, uint64_t size) const {
  if (field.empty()) return Json{{how, where}, {"size", size}}.dump();
  // The record with null for its text, and where the text's bytes are.
  return "{\"ok\":" + record + ",\"text\":" + Json{{"field", field}, {how, where}, {"size", size}}.dump() + "}";
}

std::string Bridge::ticket_reply(Answer& a, const Shape& shape) {
  Ticket t;
  if (a.kind == Answer::Kind::File) {
    t.fd = a.fd;
    t.size = a.size;
  } else if (a.kind == Answer::Kind::Text) {
    t.size = a.body.size();
    t.bytes = bytes_of(std::move(a.body));
  } else {
    t.size = a.text.size();
    t.bytes = bytes_of(std::move(a.text));
  }
  if (shape.json) t.mime = "application/json";
  uint64_t n = t.size;
  return shape.reply(shape.json ? "json" : "bytes", tickets_.put(std::move(t)), n);
}

namespace {
struct Carried {
  Bridge* bridge;
  std::string id;
  Answer sealed;  // the file the page process reads, kept for the fallback
  Bridge::Shape shape;
  std::function<void(std::string)> done;
};
}  // namespace

void Bridge::carry(WebKitWebView* view, Answer a, std::function<void(std::string)> done) {
  Shape shape = Shape::of(a);
  if (a.kind == Answer::Kind::File) {
    // The page process reads the file itself, through a description of its
    // own that can only read.
    std::string link = "/proc/self/fd/" + std::to_string(*a.fd);
    int ro = ::open(link.c_str(), O_RDONLY | O_CLOEXEC);
    if (ro < 0) return done(ticket_reply(a, shape));
    return send_carried(view, Answer::file(ro, a.size), std::move(shape), std::move(done));
  }
  // Copying up to some hundred MiB into the sealed file takes tens of
  // milliseconds: off the main thread, so the window keeps drawing.
  g_object_ref(view);
  dispatcher_.app().runtime().spawn(
      [this, view, a = std::move(a), shape = std::move(shape), done = std::move(done)]() mutable {
        Answer sealed;
        const std::string& bytes = a.kind == Answer::Kind::Text ? a.body : a.text;
        try {
          sealed = Answer::file(sealed_copy(bytes), bytes.size());
          a = Answer{};  // the bytes live in the sealed file from here on
        } catch (const Error&) {
          // No memory for the copy: the URL streams from the answer itself.
        }
        Runtime::on_main([this, view, a = std::move(a), sealed = std::move(sealed), shape = std::move(shape),
                          done = std::move(done)]() mutable {
          if (sealed.fd) send_carried(view, std::move(sealed), std::move(shape), std::move(done));
          else done(ticket_reply(a, shape));
          g_object_unref(view);
        });
      });
}

void Bridge::send_carried(WebKitWebView* view, Answer file, Shape shape, std::function<void(std::string)> done) {
  auto* p = new Carried{this, "a" + std::to_string(++carried_), std::move(file), std::move(shape), std::move(done)};
  GUnixFDList* fds = g_unix_fd_list_new();
  g_unix_fd_list_append(fds, *p->sealed.fd, nullptr);
  WebKitUserMessage* msg = webkit_user_message_new_with_fd_list(
      kCarrierMessage, g_variant_new("(st)", p->id.c_str(), static_cast<guint64>(p->sealed.size)), fds);
  g_object_unref(fds);
  webkit_web_view_send_message_to_page(view, msg, nullptr, carried, p);
}

void Bridge::carried(GObject* view, GAsyncResult* res, gpointer pending) {
  std::unique_ptr<Carried> p(static_cast<Carried*>(pending));
  GError* err = nullptr;
  WebKitUserMessage* r = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), res, &err);
  bool ok = r && !g_strcmp0(webkit_user_message_get_name(r), "ok");
  if (r) g_object_unref(r);
  if (err) {
    // No extension in the page process: the URL from now on.
    if (g_error_matches(err, WEBKIT_USER_MESSAGE_ERROR, WEBKIT_USER_MESSAGE_UNHANDLED_MESSAGE))
      p->bridge->carrier_ = false;
    g_error_free(err);
  }
  if (ok) return p->done(p->shape.reply(p->shape.json ? "jsonbuf" : "buf", p->id, p->sealed.size));
  p->done(p->bridge->ticket_reply(p->sealed, p->shape));
}

}  // namespace velmor::bridge
