/*
 * Wraps libsecret's synchronous API to read, write and delete the secret stored under a (service,
 * username) attribute pair. Each call opens its own service connection through connect, finds
 * matching items with search, and turns GLib errors into Error through fail, which gives a locked
 * collection its own text. The unique_ptr aliases free GError, GObject, GList and SecretValue on
 * every path, throws included. write and remove are serialised within the process by write_lock;
 * read takes no lock.
 */
#include "clients/keyring.hpp"

#include <libsecret/secret.h>
#include <string.h>

#include <memory>
#include <mutex>

#include "core/error.hpp"

namespace velmor::clients::keyring {

namespace {

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ObjUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using Obj = std::unique_ptr<T, ObjUnref>;

struct ListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using Items = std::unique_ptr<GList, ListFree>;

struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using Value = std::unique_ptr<SecretValue, ValueUnref>;

std::string msg(const GError* e) { return e && e->message ? e->message : "unknown error"; }

// Called while the caller's ErrorPtr still owns `e`, so the message is copied into the Error
// before unwinding frees it.
[[noreturn]] void fail(const GError* e) {
  if (e && e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED)
    throw Error("Couldn't access platform storage: " + msg(e));
  throw Error("Platform failure: " + msg(e));
}

[[noreturn]] void fail_locked() { throw Error("Couldn't access platform storage: the collection is locked"); }

// Serialises writes of this process, so two stores of one entry never both
// create an item.
std::mutex& write_lock() {
  static std::mutex m;
  return m;
}

Obj<SecretService> connect() {
  GError* err = nullptr;
  // No cache of a failure: a store started later is found by the next call.
  SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
  ErrorPtr guard(err);
  if (!s) fail(err);
  return Obj<SecretService>(s);
}

// The table has no free functions and points into the caller's strings, so `service` and `account`
// must outlive it; unref frees only the table.
struct Attrs {
  GHashTable* t;
  Attrs(const std::string& service, const std::string& account) {
    t = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(t, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(t, const_cast<char*>("username"), const_cast<char*>(account.c_str()));
  }
  ~Attrs() { g_hash_table_unref(t); }
};

Items search(SecretService* svc, const std::string& service, const std::string& account, bool load_secrets) {
  Attrs attrs(service, account);
  // SEARCH_ALL returns every match, not just the first. SEARCH_UNLOCK asks for locked items to be
  // unlocked, and callers skip any that stay locked.
  int flags = SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK;
  if (load_secrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
  GError* err = nullptr;
  GList* items =
      secret_service_search_sync(svc, nullptr, attrs.t, static_cast<SecretSearchFlags>(flags), nullptr, &err);
  ErrorPtr guard(err);
  if (err) fail(err);
  return Items(items);
}

}  // namespace

bool reachable() {
  try {
    connect();
    return true;
  } catch (const Error&) {
    return false;
  }
}

std::optional<std::string> read(const std::string& service, const std::string& account) {
  auto svc = connect();
  auto items = search(svc.get(), service, account, true);
  bool locked = false;
  // The first unlocked item that yields a secret wins. Locked items are noted so that an empty
  // result becomes a "locked" error only when a match existed but could not be opened.
  for (GList* l = items.get(); l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (secret_item_get_locked(item)) {
      locked = true;
      continue;
    }
    Value v(secret_item_get_secret(item));
    // If the search did not load the secret, it is loaded explicitly. When there is still none,
    // the next item is tried.
    if (!v) {
      GError* err = nullptr;
      if (!secret_item_load_secret_sync(item, nullptr, &err)) {
        ErrorPtr guard(err);
        fail(err);
      }
      v.reset(secret_item_get_secret(item));
      if (!v) continue;
    }
    gsize len = 0;
    const gchar* data = secret_value_get(v.get(), &len);
    if (!g_utf8_validate(data, static_cast<gssize>(len), nullptr)) throw Error("Password data is not valid UTF-8");
    return std::string(data, len);
  }
  if (locked) fail_locked();
  return std::nullopt;
}

void write(const std::string& service, const std::string& account, const std::string& secret) {
  std::lock_guard<std::mutex> l(write_lock());
  auto svc = connect();
  auto items = search(svc.get(), service, account, false);
  Value value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));

  // The first unlocked item receives the new secret. Later ones are deleted and their delete
  // errors are ignored.
  SecretItem* kept = nullptr;
  bool locked = false;
  for (GList* it = items.get(); it; it = it->next) {
    auto* item = static_cast<SecretItem*>(it->data);
    if (secret_item_get_locked(item)) {
      locked = true;
      continue;
    }
    GError* err = nullptr;
    if (!kept) {
      if (!secret_item_set_secret_sync(item, value.get(), nullptr, &err)) {
        ErrorPtr guard(err);
        fail(err);
      }
      kept = item;
    } else {
      // A duplicate (another program, an older run): one entry, one item.
      secret_item_delete_sync(item, nullptr, &err);
      if (err) g_error_free(err);
    }
  }
  if (kept) return;
  // With only locked matches, it fails rather than create a second item beside them.
  if (locked) fail_locked();

  GError* err = nullptr;
  Obj<SecretCollection> coll(
      secret_collection_for_alias_sync(svc.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err));
  if (err) {
    ErrorPtr guard(err);
    fail(err);
  }
  if (!coll) throw Error("Platform failure: no default collection");
  // A locked default collection is unlocked on demand. A cancelled prompt, or a collection still
  // locked afterwards, is reported with the locked text.
  if (secret_collection_get_locked(coll.get())) {
    // A one-element list built on the stack, so there is nothing to free.
    GList one{coll.get(), nullptr, nullptr};
    secret_service_unlock_sync(svc.get(), &one, nullptr, nullptr, &err);
    if (err) {
      ErrorPtr guard(err);
      if (err->domain == G_IO_ERROR && err->code == G_IO_ERROR_CANCELLED) fail_locked();
      throw Error("Couldn't access platform storage: " + msg(err));
    }
    if (secret_collection_get_locked(coll.get())) fail_locked();
  }
  Attrs attrs(service, account);
  // For example, "velmor : manuel:42" for a client id under the current service.
  std::string label = service + " : " + account;
  Obj<SecretItem> created(secret_item_create_sync(coll.get(), nullptr, attrs.t, label.c_str(), value.get(),
                                                  SECRET_ITEM_CREATE_NONE, nullptr, &err));
  if (err) {
    ErrorPtr guard(err);
    fail(err);
  }
}

// Stops at the first failed delete, which leaves the remaining items in place.
void remove(const std::string& service, const std::string& account) {
  std::lock_guard<std::mutex> l(write_lock());
  auto svc = connect();
  auto items = search(svc.get(), service, account, false);
  for (GList* it = items.get(); it; it = it->next) {
    auto* item = static_cast<SecretItem*>(it->data);
    GError* err = nullptr;
    secret_item_delete_sync(item, nullptr, &err);
    if (err) {
      ErrorPtr guard(err);
      fail(err);
    }
  }
}

}  // namespace velmor::clients::keyring
