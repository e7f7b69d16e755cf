#include "lib/compose.hpp"

#include "cles/cles.hpp"
#include "clients/clients.hpp"
#include "fs/fs.hpp"
#include "ftp/commands.hpp"
#include "majour/majour.hpp"
#include "sftp/commands.hpp"
#include "shell/shell.hpp"
#include "watch/watch.hpp"

namespace velmor_lib {

using namespace velmor;

void register_all_commands(Dispatcher& d, const ShellParts& parts) {
  // One line per module; a module that keeps state gets it here.
  shell::register_commands(d, std::make_shared<shell::State>());
  dialogues::register_commands(d, parts.chooser);
  clients::register_commands(d);
  cles::register_commands(d);
  fs::register_commands(d);
  watch::register_commands(d, std::make_shared<watch::Watch>());
  sftp::register_commands(d, std::make_shared<sftp::Sftps>());
  langue::register_commands(d, parts.menu);
  majour::register_commands(d);
  ftp::register_commands(d, std::make_shared<ftp::Ftps>());
}

std::optional<std::string> run_startup_steps(App& app, const ShellParts& parts) {
  // One line per step, in order.
  clients::migrate_config();
  try {
    langue::menu(*parts.menu, langue::system());
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  (void)app;
  return std::nullopt;
}

}  // namespace velmor_lib
