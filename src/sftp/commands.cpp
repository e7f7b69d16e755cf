/*
 * Registers each SFTP command on the dispatcher with the names of its arguments in parameter
 * order; every handler forwards to the matching sftp function with the call's App and the shared
 * registry. The file commands are then passed to gate_commands, and all of them except sftp_write
 * are marked restartable. Connect and disconnect are neither gated nor restartable.
 */
#include "sftp/commands.hpp"

#include "sftp/files.hpp"
#include "sftp/wrapper.hpp"

namespace velmor::sftp {

void register_commands(Dispatcher& d, std::shared_ptr<Sftps> sftps) {
  using Str = std::string;
  // The lambda holds the shared_ptr, so the registry lives as long as any handler copy; its Call
  // argument is unused.
  auto S = [sftps](Call&) -> Sftps& { return *sftps; };

  // The password may be absent and is moved into connect; the handler returns whatever connect
  // returns.
  d.add<Str, std::optional<Str>>("sftp_connect", Runs::Runtime, {"clientId", "password"},
                                 [S](Call& c, Str client_id, std::optional<Str> password) {
                                   return connect(c.app, S(c), client_id, std::move(password));
                                 });
  d.add<uint32_t>("sftp_disconnect", Runs::Runtime, {"conn"}, [S](Call& c, uint32_t conn) { disconnect(S(c), conn); });

  d.add<uint32_t, Str>("sftp_list", Runs::Runtime, {"conn", "path"},
                       [S](Call& c, uint32_t conn, Str path) { return sftp_list(c.app, S(c), conn, path); });
  // The text reads are wrapped by fs::text_answer before going back; sftp_read_bytes instead
  // returns its result directly and also receives c.early.
  d.add<uint32_t, Str>("sftp_read", Runs::Runtime, {"conn", "path"}, [S](Call& c, uint32_t conn, Str path) {
    return fs::text_answer(sftp_read(c.app, S(c), conn, path));
  });
  d.add<uint32_t, Str, bool>("sftp_read_part", Runs::Runtime, {"conn", "path", "fin"},
                             [S](Call& c, uint32_t conn, Str path, bool fin) {
                               return fs::text_answer(sftp_read_part(c.app, S(c), conn, path, fin));
                             });
  d.add<uint32_t, Str>("sftp_read_bytes", Runs::Runtime, {"conn", "path"}, [S](Call& c, uint32_t conn, Str path) {
    return sftp_read_bytes(c.app, S(c), conn, path, c.early);
  });
  // expectedMtime may be absent; content is moved into sftp_write.
  d.add<uint32_t, Str, Str, Str, std::optional<uint64_t>>(
      "sftp_write", Runs::Runtime, {"conn", "path", "content", "encoding", "expectedMtime"},
      [S](Call& c, uint32_t conn, Str path, Str content, Str encoding, std::optional<uint64_t> expected) {
        return sftp_write(c.app, S(c), conn, path, std::move(content), encoding, expected);
      });
  d.add<uint32_t, Str>("sftp_create_file", Runs::Runtime, {"conn", "path"},
                       [S](Call& c, uint32_t conn, Str path) { sftp_create_file(c.app, S(c), conn, path); });
  d.add<uint32_t, Str>("sftp_create_dir", Runs::Runtime, {"conn", "path"},
                       [S](Call& c, uint32_t conn, Str path) { sftp_create_dir(c.app, S(c), conn, path); });
  d.add<uint32_t, Str, Str>(
      "sftp_rename", Runs::Runtime, {"conn", "from", "to"},
      [S](Call& c, uint32_t conn, Str from, Str to) { sftp_rename(c.app, S(c), conn, from, to); });
  d.add<uint32_t, Str>("sftp_delete", Runs::Runtime, {"conn", "path"},
                       [S](Call& c, uint32_t conn, Str path) { sftp_delete(c.app, S(c), conn, path); });
  // The gated list holds all nine file commands; the restartable list below is the same set
  // without sftp_write.
  gate_commands(d, sftps,
                {"sftp_list", "sftp_read", "sftp_read_part", "sftp_read_bytes", "sftp_write", "sftp_create_file",
                 "sftp_create_dir", "sftp_rename", "sftp_delete"});
  // A save keeps its thread through a re-establishment: its second attempt
  // builds on what the first did to the file, and quitting waits for it.
  for (const char* n : {"sftp_list", "sftp_read", "sftp_read_part", "sftp_read_bytes", "sftp_create_file",
                        "sftp_create_dir", "sftp_rename", "sftp_delete"})
    d.set_restartable(n);
}

}  // namespace velmor::sftp
