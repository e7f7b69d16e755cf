#pragma once
#include "core/dispatcher.hpp"

namespace velmor::sftp {

// sftp_connect, sftp_disconnect and the SFTP file commands.
void register_commands(Dispatcher& d);

}  // namespace velmor::sftp
