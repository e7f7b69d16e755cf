#pragma once
// Fields of libssh's structures that its header shows but its API does not
// offer. Each reach lives here alone, so a libssh upgrade that hides or
// renames a field breaks one line, not the callers.
#include <libssh/libssh.h>
#include <libssh/sftp.h>

namespace velmor::sftp::libssh_private {

// The SSH session under an SFTP session, whose last error text says more than
// the SFTP status code.
inline ssh_session session_of(sftp_session s) { return s->session; }

// The channel under an SFTP session: closing it ends the subsystem at once,
// where sftp_free would first wait on the server.
inline ssh_channel channel_of(sftp_session s) { return s->channel; }

// Once a file has seen its end, sftp_async_read answers 0 without taking the
// reply of the request it is given; clearing the flag lets every outstanding
// reply be collected, so none stays queued in libssh.
inline void clear_eof(sftp_file f) { f->eof = 0; }

}  // namespace velmor::sftp::libssh_private
