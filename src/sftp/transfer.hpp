#pragma once
// The SFTP side of a transfer: one file up or down, with the transfer's byte
// counter and cancel flag, and remote folders made on the way. Each runs in the
// connection wrapper: after a reconnection the copy starts over from the
// file's first byte.
#include <cstdint>
#include <string>

#include "copie/prog.hpp"
#include "core/app.hpp"
#include "sftp/state.hpp"

namespace velmor::sftp {

// Copies a local file to the server by the rule of replace.hpp: only the
// destination's bytes change (owner, group, mode, links kept; a link has the
// file it leads to written), a destination the user may not write is refused
// first, and a failed or cancelled upload leaves it as it was and removes its
// temporary file (one left behind by a lost connection goes at the next
// upload on that connection). A new file gets the local file's permission
// bits. Where no temporary file can be made beside it (a folder we may not
// write), the file is written directly in place (created or truncated):
// `*in_place` then says so, and a failure leaves a partial file for the
// caller to remove (remove_quiet). Otherwise the caller must not remove the
// destination: a failure of an in-place copy from the temporary file names
// the temporary file, which keeps the complete new version.
// With `fresh` (the destination's folder was just made by make_folder), the
// file is created in place with O_EXCL and no probing; a name that appeared
// meanwhile goes the ordinary way.
// Throws Error: "Transfert annulé" when the cancel flag is found set, else the
// text of the failure.
void upload(App& app, Sftps& sftps, uint32_t conn, const std::string& local, const std::string& remote,
            const copie::Prog& prog, bool* in_place = nullptr, bool fresh = false);

// Copies a remote file to the local disk. The bytes go to a temporary file
// beside the destination that replaces it only once complete: a failed or
// cancelled download leaves no partial file and an existing destination as
// it was. Throws Error as upload() does.
void download(App& app, Sftps& sftps, uint32_t conn, const std::string& remote, const std::string& local,
              const copie::Prog& prog);

// Creates a remote folder (one level, server's permissions) unless the path
// exists as anything. Throws Error.
void mkdir_if_missing(App& app, Sftps& sftps, uint32_t conn, const std::string& path);
// The same in one round trip when the folder is new: MKDIR first, probing
// only when it is refused. True when this call made the folder.
bool make_folder(App& app, Sftps& sftps, uint32_t conn, const std::string& path);

class Sftp;
// Temporary files that uploads and saves could not remove because their
// connection died: the next upload or save on that connection removes them.
void leave_behind(const Sftps& sftps, uint32_t conn, const std::string& path);
// Throws Error when the channel fails (the rest then waits for later).
void clear_left_behind(const Sftps& sftps, uint32_t conn, Sftp& s);

// Removes a remote file; never reports anything.
void remove_quiet(App& app, Sftps& sftps, uint32_t conn, const std::string& path) noexcept;

}  // namespace velmor::sftp
