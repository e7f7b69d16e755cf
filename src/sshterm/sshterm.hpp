#pragma once
// SSH terminals: a shell on the server of an open SFTP connection, over one
// more session channel of its SSH session. Output goes out as "ssh-data"
// events (base64), "ssh-exit" once the channel has ended.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/app.hpp"
#include "core/dispatcher.hpp"
#include "sftp/conn.hpp"
#include "sftp/state.hpp"

namespace velmor::sshterm {

// The table of open terminals: each entry is the channel's sending side.
struct SshTerms {
  std::mutex m;
  std::map<uint32_t, std::shared_ptr<sftp::Channel>> terms;
  std::atomic<uint32_t> counter{0};
};

// Largest piece of output one event carries.
constexpr size_t kChunk = 16384;

// The command that starts the user's login shell in `dir` (none for no folder):
// the folder single-quoted, so that any name stays one folder name.
std::optional<std::string> start_command(const std::optional<std::string>& dir);

uint32_t open(App& app, SshTerms& t, sftp::Sftps& sftps, uint32_t conn, uint16_t cols, uint16_t rows,
              const std::optional<std::string>& dir);
// The terminal's channel, or Error "Terminal fermé".
std::shared_ptr<sftp::Channel> writer(SshTerms& t, uint32_t id);
void write(SshTerms& t, uint32_t id, const std::string& data);
void resize(SshTerms& t, uint32_t id, uint16_t cols, uint16_t rows);
void close(SshTerms& t, uint32_t id);

void register_commands(Dispatcher& d, std::shared_ptr<SshTerms> state, std::shared_ptr<sftp::Sftps> sftps);

}  // namespace velmor::sshterm
