#pragma once
// Document previews: the previews cache, the "qlpreview" scheme that serves
// it, the `quicklook` command and the EPUB reader. On this system the EPUB
// book is the only document kind with a preview.
#include <memory>
#include <optional>
#include <string>

#include "core/dispatcher.hpp"
#include "place/place.hpp"

namespace velmor::apercu {

inline constexpr const char* kRefus = "Pas d'aperçu pour ce type de fichier : ouvrez-le avec une autre application.";

// What a scheme request is answered with.
// What a preview may load: its own scheme, data: and blob:; nothing from
// the network or the rest of the disk.
inline constexpr const char* kPolicy =
    "default-src qlpreview: data: blob: 'unsafe-inline'; form-action 'none'; base-uri qlpreview:";

struct Response {
  int status = 200;
  std::string type;
  std::string body;
  std::string policy = kPolicy;  // every answer carries it
};

// The previews cache folder, created when missing. Throws Error.
std::string cache();
// Removes the previews cache; errors ignored. A start-up step.
void clean();
// The scheme's answer for the path of a request (no query).
Response serve(const std::string& request_path);

std::string decode(const std::string& text);
std::string encode(const std::string& path);
std::string html(const std::string& text);
std::string mime_for(const std::string& extension);
std::optional<std::string> heading(const std::string& chapter);

// Unpacks the book under folder/livre and writes folder/Lecture.html.
// Answers "Lecture.html". Throws Error.
std::string epub_reader(const std::string& book, const std::string& folder);

// The preview address of a file of any place. Throws Error.
std::string quicklook(const place::Places& p, const std::string& protocol, std::optional<uint32_t> conn,
                      const std::string& label, const std::string& path);

void register_commands(Dispatcher& d, std::shared_ptr<sftp::Sftps> sftps, std::shared_ptr<ftp::Ftps> ftps);

}  // namespace velmor::apercu
