#pragma once
// Shell commands on a connection's server, and raw session channels.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/app.hpp"
#include "sftp/conn.hpp"
#include "sftp/state.hpp"

namespace velmor::sftp {

// Output kept from a command: whole chunks while below this size.
inline constexpr size_t kExecCap = 2097152;

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// One attempt: runs `command` over a new session channel and answers its
// standard output (at most the cap plus one chunk), decoded as UTF-8 with
// replacement characters. Fails only while opening the channel or sending
// the request; afterwards whatever arrived until the channel ended is the
// result, with no exit status. A channel the server refuses while other
// channels of ours are open (its per-connection limit) is waited for, up to
// 30 s.
std::string exec_attempt(const std::shared_ptr<Conn>& conn, const std::string& command);
std::string exec(App& app, Sftps& s, uint32_t conn, const std::string& command);

// A new open session channel, owned by the caller (SSH terminals).
std::unique_ptr<Channel> open_session_channel(App& app, Sftps& s, uint32_t conn);

}  // namespace velmor::sftp
