#include "sftp/wrapper.hpp"

#include <algorithm>

#include "clients/clients.hpp"
#include "sftp/open.hpp"

namespace velmor::sftp {

bool alive(Conn& conn) {
  if (conn.closed()) return false;
  auto d = conn.deadline(timing().probe);
  try {
    conn.realpath(".");
  } catch (const Error&) {
    return false;
  }
  return !d.expired() && !conn.closed();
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
  std::lock_guard<std::mutex> l(slot.m);
  if (slot.conn != failed) return slot.conn;
  notify(app, slot, "reconnecting");
  try {
    Opened o = open_session(app, slot.client_id, slot.password);
    slot.conn = std::move(o.conn);
  } catch (const Error& e) {
    notify(app, slot, "lost");
    throw Error("Connexion à " + slot.label + " perdue, reconnexion impossible : " + e.text());
  }
  notify(app, slot, "reconnected");
  return slot.conn;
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
    // Waits for a re-establishment of this connection in progress.
    std::lock_guard<std::mutex> l(slot->m);
    conn = slot->conn;
    if (conn) conn->close_sftp();
  }
}

}  // namespace velmor::sftp
