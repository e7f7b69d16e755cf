#pragma once
// The FTP side of a transfer, on a control connection of its own (never the
// registered one the file tree uses): the walk of a remote source, one file up
// or down with the transfer's byte counter and cancel flag, quiet folders.
// Everything blocks the calling thread.
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "copie/item.hpp"
#include "copie/prog.hpp"
#include "ftp/client.hpp"
#include "ftp/conn.hpp"

namespace velmor::ftp {

// A new control connection with the parameters of registered connection
// `conn` (its lock held only to copy them), logged in; `params` receives the
// copy. Throws Error: "Connexion fermée", or the opening's text, no prefix.
std::unique_ptr<Client> second_stream(Ftps& ftps, uint32_t conn, Params* params = nullptr);

// What a download of `path` copies: for a folder, itself and everything below
// (links, ".", ".." and ".DS_Store" left out), sorted by source bytes; for a
// file, one item with the SIZE answer (0 when refused). Destinations empty.
// Throws Error with the listing's text.
std::vector<copie::Item> walk(Client& c, const std::string& path, bool is_dir);

// How an upload ended, for the caller's clean-up.
struct Stored {
  bool in_place = false;  // STOR on the destination itself began: a failure leaves it partial
  std::string left;       // a temporary file that could not be removed (the connection broke)
};

// Copies a local file to `remote`: the bytes go to a temporary name beside it,
// renamed over it once complete, so a failure leaves the destination as it
// was. A destination the user may not write is refused first; one that a
// rename would turn into another file (hard links, owner, group) or that the
// server will not rename over is rewritten in place from the complete copy,
// which a cut then keeps (named in the error). Directly in place only where
// the server refuses the temporary file. Throws Error: "Transfert annulé"
// when the flag is set, else the failure's text.
void upload(Client& c, const std::string& local, const std::string& remote, const copie::Prog& prog,
            Stored* out = nullptr);

// Copies `remote` to a temporary file beside `local` that replaces it only
// once complete. Throws Error as upload() does; nothing is left behind.
void download(Client& c, const std::string& remote, const std::string& local, const copie::Prog& prog);

// MKD, any refusal ignored.
void mkdir_quiet(Client& c, const std::string& path) noexcept;

// "Transfert annulé" when the flag is set, else the error's own text.
std::string cancelled_or(const std::exception& e, const copie::Prog& prog);

}  // namespace velmor::ftp
