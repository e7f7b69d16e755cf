#pragma once
// The web-page preview: pages registered by the interface (the editor's
// current text of an HTML file) and served with their relative resources
// through the "pageweb" scheme, from a local folder or an SFTP or FTP server.
// A page's requests never leave the folder it is served from.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/app.hpp"
#include "core/dispatcher.hpp"
#include "core/scheme.hpp"
#include "place/place.hpp"

namespace velmor::sftp {
struct Sftps;
}
namespace velmor::ftp {
struct Ftps;
}

namespace velmor::pageweb {

inline constexpr const char* kIdInvalide = "Identifiant d'aperçu invalide";
// What a previewed page may load: files of its own folder (the pageweb
// scheme), data: and blob:. Its scripts and forms run, but reach no server.
inline constexpr const char* kPolicy =
    "default-src pageweb: data: blob: 'unsafe-inline' 'unsafe-eval'; form-action pageweb:; base-uri pageweb:";

struct Page {
  std::string entry;                             // the page's own path under root, no leading "/"
  std::string root;                              // every request resolves under it
  std::string html;                              // the text last sent by the interface
  place::Target backend;                         // where the page's files live
  std::map<std::string, std::string> resources;  // resolved path → bytes read once
};

struct Pages {
  std::mutex m;
  std::map<std::string, Page> pages;
};

// Reads one file of a place; throws on any failure. `root` is the page's
// root: remote readers check there that links do not lead out of it.
struct Readers {
  std::function<std::string(App&, uint32_t conn, const std::string& root, const std::string& path)> sftp;
  std::function<std::string(App&, uint32_t conn, const std::string& root, const std::string& path)> ftp;
};

bool valid_id(const std::string& id);
// The path under root, or nothing when it climbs above it (or holds a NUL).
std::optional<std::string> resoudre(const std::string& root, const std::string& relative);

// Registers (or updates the text of) a page; answers its address. Throws Error.
std::string page_apercu(Pages& pages, const std::string& id, const std::string& backend, const std::string& path,
                        const std::string& racine, const std::string& html);
void page_apercu_fermer(Pages& pages, const std::string& id);

// A local file under root, read only when its real path (links followed)
// stays under root's real path. Throws Error.
std::string read_local(const std::string& root, const std::string& path);

// Answers one scheme request on the runtime; `done` is called once, from a
// runtime thread.
void serve(App& app, std::shared_ptr<Pages> pages, std::shared_ptr<const Readers> readers, const std::string& host,
           const std::string& path, std::function<void(SchemeReply)> done);

// The commands, and the scheme's handler for the shell to install.
SchemeHandler register_commands(Dispatcher& d, std::shared_ptr<Pages> pages, std::shared_ptr<sftp::Sftps> sftps,
                                std::shared_ptr<ftp::Ftps> ftps);

}  // namespace velmor::pageweb
