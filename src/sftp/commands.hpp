#pragma once
#include <memory>

#include "core/dispatcher.hpp"
#include "sftp/state.hpp"

namespace velmor::sftp {

// sftp_connect, sftp_disconnect and the SFTP file commands.
void register_commands(Dispatcher& d, std::shared_ptr<Sftps> sftps);

}  // namespace velmor::sftp
