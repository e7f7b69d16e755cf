#include "bridge/stream.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velmor::bridge {

namespace {

// Each piece WebKit reads goes to the page as one message between its
// processes; a message over 4 KiB travels through a fresh shared-memory
// mapping, which both processes map, copy and unmap (a TLB shootdown on every
// core each time). Pieces that stay under that size cost a third of the
// processor time and reach the page two to four times sooner, although there
// are twice as many.
constexpr gsize kPiece = 3840;

// ---- the result of one read, handed to the caller's callback

struct ReadResult {
  GObject parent;
  GObject* source;
  gpointer user_data;
  gssize count;
  GError* error;
};
struct ReadResultClass {
  GObjectClass parent;
};

GType read_result_get_type();
static void read_result_iface(GAsyncResultIface* iface);
G_DEFINE_TYPE_WITH_CODE(ReadResult, read_result, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(G_TYPE_ASYNC_RESULT, read_result_iface))

void read_result_iface(GAsyncResultIface* iface) {
  iface->get_user_data = [](GAsyncResult* r) -> gpointer { return reinterpret_cast<ReadResult*>(r)->user_data; };
  iface->get_source_object = [](GAsyncResult* r) -> GObject* {
    auto* me = reinterpret_cast<ReadResult*>(r);
    return me->source ? G_OBJECT(g_object_ref(me->source)) : nullptr;
  };
  iface->is_tagged = [](GAsyncResult*, gpointer) -> gboolean { return FALSE; };
}
void read_result_init(ReadResult*) {}
void read_result_class_init(ReadResultClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = [](GObject* o) {
    auto* me = reinterpret_cast<ReadResult*>(o);
    if (me->source) g_object_unref(me->source);
    if (me->error) g_error_free(me->error);
    G_OBJECT_CLASS(read_result_parent_class)->finalize(o);
  };
}

// ---- the stream

struct TicketStream {
  GInputStream parent;
  GBytes* bytes;                   // from memory, or
  std::shared_ptr<const int>* fd;  // from an open file
  guint64 size, pos;
  int depth;          // callbacks answered inside one another
  gint64 turn_start;  // when the outermost of them began
};
struct TicketStreamClass {
  GInputStreamClass parent;
};

GType ticket_stream_get_type();
G_DEFINE_TYPE(TicketStream, ticket_stream, G_TYPE_INPUT_STREAM)

gssize ticket_read(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
  auto* me = reinterpret_cast<TicketStream*>(stream);
  gsize n = static_cast<gsize>(std::min<guint64>(std::min<gsize>(count, kPiece), me->size - me->pos));
  if (n == 0) return 0;
  if (me->bytes) {
    gsize len = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(me->bytes, &len));
    std::memcpy(buffer, data + me->pos, n);
  } else {
    ssize_t got;
    do got = ::pread(**me->fd, buffer, n, static_cast<off_t>(me->pos));
    while (got < 0 && errno == EINTR);
    if (got < 0) {
      int e = errno;
      g_set_error_literal(error, G_IO_ERROR, g_io_error_from_errno(e), g_strerror(e));
      return -1;
    }
    // A file cut short meanwhile ends the answer early; the page sees the
    // missing bytes against the announced size.
    n = static_cast<gsize>(got);
  }
  me->pos += n;
  return static_cast<gssize>(n);
}

struct Deferred {
  ReadResult* result;
  GAsyncReadyCallback callback;
};

void ticket_read_async(GInputStream* stream, void* buffer, gsize count, int io_priority, GCancellable* cancellable,
                       GAsyncReadyCallback callback, gpointer user_data) {
  auto* me = reinterpret_cast<TicketStream*>(stream);
  auto* result = static_cast<ReadResult*>(g_object_new(read_result_get_type(), nullptr));
  result->source = G_OBJECT(g_object_ref(stream));
  result->user_data = user_data;
  if (g_cancellable_set_error_if_cancelled(cancellable, &result->error)) result->count = -1;
  else result->count = ticket_read(stream, buffer, count, cancellable, &result->error);
  // Answer at once (the caller asks for the next piece from its callback) for
  // a few milliseconds, then once through the main loop, which lets it draw.
  constexpr int kMaxDepth = 256;
  constexpr gint64 kTurnUs = 2000;
  gint64 now = g_get_monotonic_time();
  if (me->depth == 0) me->turn_start = now;
  if (me->depth < kMaxDepth && now - me->turn_start < kTurnUs) {
    ++me->depth;
    callback(G_OBJECT(stream), G_ASYNC_RESULT(result), user_data);
    --me->depth;
    g_object_unref(result);
    return;
  }
  g_idle_add_full(
      io_priority,
      [](gpointer p) -> gboolean {
        auto* d = static_cast<Deferred*>(p);
        d->callback(d->result->source, G_ASYNC_RESULT(d->result), d->result->user_data);
        return G_SOURCE_REMOVE;
      },
      new Deferred{result, callback},
      [](gpointer p) {
        auto* d = static_cast<Deferred*>(p);
        g_object_unref(d->result);
        delete d;
      });
}

gssize ticket_read_finish(GInputStream*, GAsyncResult* res, GError** error) {
  auto* r = reinterpret_cast<ReadResult*>(res);
  if (r->error) {
    g_propagate_error(error, g_error_copy(r->error));
    return -1;
  }
  return r->count;
}

void ticket_stream_init(TicketStream* me) {
  me->bytes = nullptr;
  me->fd = nullptr;
  me->size = me->pos = 0;
  me->depth = 0;
  me->turn_start = 0;
}

void ticket_stream_class_init(TicketStreamClass* klass) {
  auto* in = G_INPUT_STREAM_CLASS(klass);
  in->read_fn = ticket_read;
  in->read_async = ticket_read_async;
  in->read_finish = ticket_read_finish;
  G_OBJECT_CLASS(klass)->finalize = [](GObject* o) {
    auto* me = reinterpret_cast<TicketStream*>(o);
    if (me->bytes) g_bytes_unref(me->bytes);
    delete me->fd;
    G_OBJECT_CLASS(ticket_stream_parent_class)->finalize(o);
  };
}

}  // namespace

GInputStream* stream_from_bytes(GBytes* bytes) {
  auto* me = static_cast<TicketStream*>(g_object_new(ticket_stream_get_type(), nullptr));
  me->bytes = g_bytes_ref(bytes);
  me->size = g_bytes_get_size(bytes);
  return G_INPUT_STREAM(me);
}

GInputStream* stream_from_file(std::shared_ptr<const int> fd, uint64_t size) {
  auto* me = static_cast<TicketStream*>(g_object_new(ticket_stream_get_type(), nullptr));
  me->fd = new std::shared_ptr<const int>(std::move(fd));
  me->size = size;
  return G_INPUT_STREAM(me);
}

}  // namespace velmor::bridge
