#pragma once
// The SSH/SFTP connection registry: numbered slots, each holding its current
// live connection.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
  uint64_t rounds = 0;        // re-establishments started
  uint64_t failed_round = 0;  // the last one that failed, and its text
  std::string failure;
  // Commands held back while a re-establishment runs (no thread each): they
  // start once it succeeded, or answer its failure.
  struct Parked {
    std::function<void()> go;
    std::function<void(std::string)> fail;
  };
  std::vector<Parked> parked;

  std::shared_ptr<Conn> current() {
    std::lock_guard<std::mutex> l(m);
    return conn;
  }
};

struct Sftps : Registry<Slot> {};

}  // namespace velmor::sftp
