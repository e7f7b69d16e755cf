#pragma once
// The SSH/SFTP connection registry: numbered slots, each holding its current
// live connection.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/registry.hpp"
#include "sftp/conn.hpp"

namespace velmor::sftp {

// One registered connection. Only reconnect() replaces `conn`.
struct Slot {
  std::string backend;  // "sftp:" + number
  std::string label;    // the client's name
  std::string client_id;
  std::optional<std::string> password;  // kept in memory for re-establishment only

  // Held only to read or change the fields below, never across a round trip.
  std::mutex m;
  std::condition_variable cv;  // a re-establishment ended
  std::shared_ptr<Conn> conn;
  bool reconnecting = false;  // one re-establishment at a time
  bool removed = false;       // disconnected: nothing reopens it

  std::shared_ptr<Conn> current() {
    std::lock_guard<std::mutex> l(m);
    return conn;
  }
};

struct Sftps : Registry<Slot> {};

}  // namespace velmor::sftp
