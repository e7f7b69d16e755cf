#pragma once
#include <memory>

#include "core/app.hpp"
#include "core/dispatcher.hpp"
#include "ftp/conn.hpp"
#include "sftp/state.hpp"
#include "transfert/transfert.hpp"

namespace velmor::transfert {

// Starts a transfer and returns its number at once; the worker and the
// ticker run on their own. Throws Error("Rien à transférer") for no sources.
uint32_t start(App& app, Transfers& t, std::shared_ptr<sftp::Sftps> sftps, std::shared_ptr<ftp::Ftps> ftps,
               const std::string& protocol, uint32_t conn, bool upload, std::vector<Source> sources,
               const std::string& target, const std::string& label);

// transfer_start, transfer_cancel, copy_local, transfer_fetch, drag_icon.
void register_commands(Dispatcher& d, std::shared_ptr<Transfers> t, std::shared_ptr<sftp::Sftps> sftps,
                       std::shared_ptr<ftp::Ftps> ftps);

}  // namespace velmor::transfert
