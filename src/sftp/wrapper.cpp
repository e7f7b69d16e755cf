#include "sftp/wrapper.hpp"

#include <algorithm>

#include "clients/clients.hpp"
#include "sftp/engine.hpp"
#include "sftp/open.hpp"

namespace velmor::sftp {

bool alive(Conn& conn) {
  if (conn.closed()) return false;
  Sftp& s = conn.sftp();
  uint64_t before = s.received();
  Sftp::Ticket t = s.send_realpath(".");
  if (s.wait_for(t, timing().probe)) {
    if (!t->failure.empty() || t->type != 104 /* NAME */) return false;
    return !conn.closed();
  }
  s.abandon(t);
  // Replies kept coming: the server is busy with earlier requests, not gone.
  if (s.received() != before && !conn.closed()) return true;
  // Silence: the connection ends, and every request waiting on it with it.
  conn.kill();
  return false;
}

void notify(App& app, const Slot& slot, const std::string& state) {
  Json ev;
  ev["backend"] = slot.backend;
  ev["label"] = slot.label;
  ev["state"] = state;
  try {
    (void)app.events().emit("remote-status", std::move(ev));
  } catch (...) {
  }
}

std::shared_ptr<Conn> reconnect(App& app, Slot& slot, const std::shared_ptr<Conn>& failed) {
  std::unique_lock<std::mutex> l(slot.m);
  // One re-establishment at a time; the others wait for its outcome without
  // holding anything.
  slot.cv.wait(l, [&] { return !slot.reconnecting; });
  if (slot.removed) throw Error("Connexion fermée");
  if (slot.conn != failed) return slot.conn;
  slot.reconnecting = true;
  l.unlock();
  std::shared_ptr<Conn> fresh;
  std::optional<std::string> failure;
  notify(app, slot, "reconnecting");
  try {
    fresh = open_session(app, slot.client_id, slot.password).conn;
  } catch (const Error& e) {
    failure = e.text();
  }
  l.lock();
  slot.reconnecting = false;
  bool removed = slot.removed;
  if (fresh && !removed) slot.conn = fresh;
  slot.cv.notify_all();
  l.unlock();
  if (failure) {
    notify(app, slot, "lost");
    throw Error("Connexion à " + slot.label + " perdue, reconnexion impossible : " + *failure);
  }
  notify(app, slot, "reconnected");
  if (removed) {
    // Disconnected meanwhile: the new connection is not kept.
    fresh->close_sftp();
    throw Error("Connexion fermée");
  }
  return fresh;
}

void to_json(Json& j, const Connected& c) {
  j = Json::object();
  j["conn"] = c.conn;
  j["root"] = c.root;
}

Connected connect(App& app, Sftps& sftps, const std::string& client_id, std::optional<std::string> password) {
  check_arg(client_id);
  std::string label;
  {
    auto profiles = clients::load();
    auto it = std::find_if(profiles.begin(), profiles.end(), [&](const auto& c) { return c.id == client_id; });
    if (it != profiles.end()) label = it->name;
  }
  Opened o = open_session(app, client_id, std::move(password));
  uint32_t n = sftps.next_number();
  auto slot = std::make_shared<Slot>();
  slot->backend = "sftp:" + std::to_string(n);
  slot->label = label;
  slot->client_id = client_id;
  slot->password = std::move(o.password);
  slot->conn = std::move(o.conn);
  sftps.put(n, std::move(slot));
  return Connected{n, std::move(o.root)};
}

void disconnect(Sftps& sftps, uint32_t number) {
  std::shared_ptr<Slot> slot = sftps.remove(number);
  if (!slot) return;
  std::shared_ptr<Conn> conn;
  {
    std::unique_lock<std::mutex> l(slot->m);
    slot->removed = true;
    // Waits for a re-establishment of this connection in progress (without
    // holding the registry: other connections go on).
    slot->cv.wait(l, [&] { return !slot->reconnecting; });
    conn = slot->conn;
  }
  if (conn) conn->close_sftp();
}

}  // namespace velmor::sftp
