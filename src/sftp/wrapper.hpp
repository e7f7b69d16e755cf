#pragma once
// The connection wrapper: the one way to use a registered connection. An
// operation that fails on a dead connection is run once more on a new one.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "core/app.hpp"
#include "core/dispatcher.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "sftp/conn.hpp"
#include "sftp/state.hpp"

namespace velmor::sftp {

// Whether the connection works: its session open and "." resolved within 5 s,
// or, when the answer is slower, other answers still arriving (busy, not
// gone). A probe that meets silence ends the connection and every request
// waiting on it.
bool alive(Conn& conn);

// Re-establishes the slot's connection unless another call already replaced
// `failed`; emits "reconnecting" then "reconnected" or "lost". One at a time:
// other callers wait (holding nothing) for its outcome, and share it: a
// failure is theirs too rather than a new attempt each. A slot disconnected
// meanwhile answers "Connexion fermée" and is not reopened. Throws Error.
// With `restart` (the caller's command can start again), a caller that would
// wait throws Suspend instead: its call waits in the slot without a thread and
// starts again once the re-establishment ended, or answers its failure.
std::shared_ptr<Conn> reconnect(App& app, const std::shared_ptr<Slot>& slot, const std::shared_ptr<Conn>& failed,
                                Restart* restart = nullptr);

// The dispatcher's gate for commands bound to a connection (argument "conn",
// and "protocol" "sftp" where the command has one): while the connection is
// re-established, calls wait in the slot instead of on a runtime thread each;
// a call that finds the session ended starts the re-establishment there.
Dispatcher::Gate connection_gate(App& app, std::shared_ptr<Sftps> sftps);
// Puts that gate in front of the named commands.
void gate_commands(Dispatcher& d, const std::shared_ptr<Sftps>& sftps, std::initializer_list<const char*> names);

// Emits `remote-status` {backend, label, state}; a failure to emit is ignored.
void notify(App& app, const Slot& slot, const std::string& state);

// Runs `attempt(std::shared_ptr<Conn>)` on connection `number`. The attempt
// must redo the whole operation from its start each time it is called (it
// copies its own arguments) and fail by throwing Error. In a restartable
// command (Dispatcher::set_restartable), a call whose connection is being
// re-established gives its thread back meanwhile (Suspend) and its second
// attempt comes when the command starts again.
template <class F>
auto run(App& app, Sftps& sftps, uint32_t number, F&& attempt) -> std::invoke_result_t<F&, std::shared_ptr<Conn>> {
  std::shared_ptr<Slot> slot = sftps.find(number);
  if (!slot) throw Error("Connexion fermée");
  std::shared_ptr<Conn> conn = slot->current();
  Restart* restart = Restart::take();
  // Started again after the re-establishment it waited for: the second attempt.
  if (restart && restart->again()) return attempt(std::move(conn));
  if (!conn->closed()) {
    try {
      return attempt(conn);
    } catch (const Error&) {
      // The failure belongs to the operation while the connection still works.
      if (alive(*conn)) throw;
    }
  }
  std::shared_ptr<Conn> fresh = reconnect(app, slot, conn, restart);
  conn.reset();
  return attempt(std::move(fresh));
}

// ---- registering and removing connections (for the connect and disconnect
// commands)
struct Connected {
  uint32_t conn;
  std::string root;
};
VELMOR_JSON_RECORD_OUT(Connected, conn, root)

// Opens a connection for a client and registers it under the next number.
Connected connect(App& app, Sftps& sftps, const std::string& client_id, std::optional<std::string> password);

// Removes a connection and closes its SFTP channels. The registry is released
// before waiting for a re-establishment in progress, so other connections are
// never held up. Unknown numbers are ignored.
void disconnect(Sftps& sftps, uint32_t number);

}  // namespace velmor::sftp
