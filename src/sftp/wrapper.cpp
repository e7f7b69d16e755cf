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

namespace {

constexpr const char* kFermee = "Connexion fermée";

// Opens the new connection of a re-establishment the caller has claimed
// (`reconnecting` set, `rounds` counted) and hands out its outcome: the slot's
// connection, the events, the waiting callers and the calls held back.
std::shared_ptr<Conn> reestablish(App& app, Slot& slot) {
  std::shared_ptr<Conn> fresh;
  std::optional<std::string> failure;
  notify(app, slot, "reconnecting");
  try {
    fresh = open_session(app, slot.client_id, slot.password).conn;
  } catch (const Error& e) {
    failure = "Connexion à " + slot.label + " perdue, reconnexion impossible : " + e.text();
  }
  std::vector<Slot::Parked> parked;
  std::unique_lock<std::mutex> l(slot.m);
  slot.reconnecting = false;
  bool removed = slot.removed;
  if (fresh && !removed) slot.conn = fresh;
  if (failure) {
    slot.failed_round = slot.rounds;
    slot.failure = *failure;
  }
  parked.swap(slot.parked);
  slot.cv.notify_all();
  l.unlock();
  notify(app, slot, failure ? "lost" : "reconnected");
  if (removed && fresh) fresh->close_sftp();  // disconnected meanwhile: not kept
  for (auto& p : parked) {
    if (removed) p.fail(kFermee);
    else if (failure) p.fail(*failure);
    else p.go();
  }
  if (failure) throw Error(*failure);
  if (removed) throw Error(kFermee);
  return fresh;
}

}  // namespace

std::shared_ptr<Conn> reconnect(App& app, const std::shared_ptr<Slot>& slot, const std::shared_ptr<Conn>& failed,
                                Restart* restart) {
  Slot& sl = *slot;
  std::unique_lock<std::mutex> l(sl.m);
  if (sl.reconnecting && restart) {
    // The call waits in the slot, its thread back in the pool.
    throw Suspend{[slot, failed](std::function<void()> again, std::function<void(std::string)> fail) {
      std::unique_lock<std::mutex> l(slot->m);
      if (!slot->removed && slot->conn == failed && slot->reconnecting) {
        slot->parked.push_back({std::move(again), std::move(fail)});
        return;
      }
      // Over already: its outcome, as a caller that waited for it sees it.
      std::optional<std::string> err;
      if (slot->removed) err = kFermee;
      else if (slot->conn == failed) err = slot->failure;
      l.unlock();
      if (err) fail(std::move(*err));
      else again();
    }};
  }
  if (sl.reconnecting) {
    // One re-establishment at a time; the others wait for its outcome without
    // holding anything, and a failure is theirs too.
    uint64_t round = sl.rounds;
    sl.cv.wait(l, [&] { return !sl.reconnecting; });
    if (sl.removed) throw Error(kFermee);
    if (sl.conn != failed) return sl.conn;
    if (sl.failed_round == round) throw Error(sl.failure);
  }
  if (sl.removed) throw Error(kFermee);
  if (sl.conn != failed) return sl.conn;
  sl.reconnecting = true;
  ++sl.rounds;
  l.unlock();
  return reestablish(app, sl);
}

Dispatcher::Gate connection_gate(App& app, std::shared_ptr<Sftps> sftps) {
  return [&app, sftps](const Invocation& inv, std::function<void()> go, std::function<void(std::string)> fail) {
    std::shared_ptr<Slot> slot;
    if (inv.args.is_object()) {
      auto proto = inv.args.find("protocol");
      auto num = inv.args.find("conn");
      bool sftp = proto == inv.args.end() || (proto->is_string() && proto->get<std::string>() == "sftp");
      if (sftp && num != inv.args.end() && num->is_number_unsigned() && num->get<uint64_t>() <= UINT32_MAX)
        slot = sftps->find(uint32_t(num->get<uint64_t>()));
    }
    // Anything else is the command's own business (and its own error).
    if (!slot) return go();
    std::unique_lock<std::mutex> l(slot->m);
    if (!slot->removed && slot->reconnecting) {
      slot->parked.push_back({std::move(go), std::move(fail)});
      return;
    }
    if (!slot->removed && slot->conn && slot->conn->closed()) {
      // The session ended: re-established before the call is tried, as the
      // wrapper would, on one thread whoever else comes meanwhile.
      slot->reconnecting = true;
      ++slot->rounds;
      slot->parked.push_back({std::move(go), std::move(fail)});
      l.unlock();
      app.runtime().spawn([&app, slot] {
        try {
          reestablish(app, *slot);
        } catch (const Error&) {
          // answered to the calls held back
        }
      });
      return;
    }
    l.unlock();
    go();
  };
}

void gate_commands(Dispatcher& d, const std::shared_ptr<Sftps>& sftps, std::initializer_list<const char*> names) {
  auto gate = connection_gate(d.app(), sftps);
  for (const char* n : names) d.set_gate(n, gate);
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
