#pragma once
// The SSH/SFTP connection registry: numbered slots, each holding its current
// live connection.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/registry.hpp"
#include "sftp/conn.hpp"

namespace velmor::sftp {

// One registered connection. Only reconnect() replaces `conn`.
struct Slot {
  std::string backend;                  // "sftp:" + number
  std::string label;                    // the client's name
  std::string client_id;
  std::optional<std::string> password;  // kept in memory for re-establishment only

  std::mutex m;  // held briefly to copy `conn`, and by a re-establishment throughout
  std::shared_ptr<Conn> conn;

  std::shared_ptr<Conn> current() {
    std::lock_guard<std::mutex> l(m);
    return conn;
  }
};

struct Sftps : Registry<Slot> {};

}  // namespace velmor::sftp
