#include "pageweb/pageweb.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>

#include "apercu/apercu.hpp"
#include "core/error.hpp"
#include "fs/fs.hpp"
#include "fs/path.hpp"
#include "ftp/conn.hpp"
#include "ftp/files.hpp"
#include "sftp/engine.hpp"
#include "sftp/files.hpp"
#include "sftp/wrapper.hpp"

namespace velmor::pageweb {

namespace {

// One resource is held in memory for the page's life: past this it is refused.
constexpr uint64_t kResourceLimit = 104857600;

std::string trim_end_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string folder_of(const std::string& path) {
  auto at = path.rfind('/');
  return at == std::string::npos ? std::string() : path.substr(0, at);
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// `path` is `root` or lies under it (both already canonical).
bool within(const std::string& root, const std::string& path) {
  std::string r = trim_end_slashes(root);
  if (r.empty()) return !path.empty() && path[0] == '/';
  return path == r || starts_with(path, r + "/");
}

std::string real_local(const std::string& p) {
  std::unique_ptr<char, decltype(&free)> r(::realpath(p.c_str(), nullptr), &free);
  if (!r) throw Error("introuvable");
  return r.get();
}

// Over FTP the server follows links itself, so the place a path really
// names is asked of it: a folder's is what PWD answers after CWD (the
// physical path on servers that give it), and a file that is a link is
// followed through the target its listing line names. The answer is that
// place when it lies under the root's, else Error. A server that lists links
// as what they point to and answers logical paths cannot be checked further:
// it confines reads to its own root only.
// The facts are asked from the session's first folder: vsftpd leaves some
// links out of its STAT answer when asked from the link's own folder.
std::string ftp_place_under(ftp::Client& cl, const std::string& home, const std::string& root_real,
                            const std::string& path, int depth = 0) {
  if (depth > 8) throw Error("trop de liens");
  auto [folder, name] = ftp::parent_and_name(path);
  cl.cwd(folder);
  std::string real = trim_end_slashes(cl.pwd());
  cl.cwd(home);
  if (!within(root_real, real.empty() ? "/" : real)) throw Error("hors du dossier servi");
  std::string place = real + "/" + name;
  auto facts = ftp::facts_of(cl, place);
  if (!facts || facts->kind != ftp::Row::Kind::Link) return place;
  if (facts->target.empty() || facts->target.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
    throw Error("lien illisible");
  std::string target = facts->target[0] == '/' ? facts->target : real + "/" + facts->target;
  auto folded = fs::fold_dots(target);
  if (!folded || folded->empty()) throw Error("hors du dossier servi");
  return ftp_place_under(cl, home, root_real, "/" + *folded, depth + 1);
}

std::string ftp_checked_place(ftp::Client& cl, const std::string& root, const std::string& path) {
  std::string back = cl.pwd();
  std::string place;
  try {
    cl.cwd(root.empty() ? "/" : root);
    std::string root_real = trim_end_slashes(cl.pwd());
    cl.cwd(back);
    place = ftp_place_under(cl, back, root_real.empty() ? "/" : root_real, path);
  } catch (...) {
    if (!cl.broken()) cl.cwd(back);
    throw;
  }
  cl.cwd(back);
  return place;
}

SchemeReply reponse(int status, std::string type, std::string body) {
  if (status != 200) return {status, "text/plain", "", kPolicy};
  return {status, std::move(type), std::move(body), kPolicy};
}

}  // namespace

bool valid_id(const std::string& id) {
  if (id.empty()) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

std::optional<std::string> resoudre(const std::string& root, const std::string& relative) {
  if (relative.find('\0') != std::string::npos) return std::nullopt;
  auto rel = fs::fold_dots(relative);
  if (!rel) return std::nullopt;
  std::string base = trim_end_slashes(root);
  return rel->empty() ? base : base + "/" + *rel;
}

std::string page_apercu(Pages& pages, const std::string& id, const std::string& backend, const std::string& path,
                        const std::string& racine, const std::string& html) {
  if (!valid_id(id)) throw Error(kIdInvalide);
  auto where = place::parse_id(backend);
  if (!where) throw Error("Emplacement inconnu : " + backend);
  std::string trimmed = trim_end_slashes(racine);
  std::string root;
  if (trimmed.empty()) root = racine.empty() ? folder_of(path) : "/";
  else root = starts_with(path, trimmed + "/") ? trimmed : folder_of(path);
  std::string entry = path;
  std::string r = trim_end_slashes(root);
  if (starts_with(entry, r)) entry.erase(0, r.size());
  entry.erase(0, entry.find_first_not_of('/') == std::string::npos ? entry.size() : entry.find_first_not_of('/'));
  {
    std::lock_guard<std::mutex> l(pages.m);
    auto it = pages.pages.find(id);
    if (it != pages.pages.end()) it->second.html = html;
    else pages.pages.emplace(id, Page{entry, root, html, *where, {}});
  }
  return "pageweb://" + id + "/" + apercu::encode(entry);
}

void page_apercu_fermer(Pages& pages, const std::string& id) {
  std::lock_guard<std::mutex> l(pages.m);
  pages.pages.erase(id);
}

std::string read_local(const std::string& root, const std::string& path) {
  // Links are followed only while they stay inside the served folder; only
  // plain files are read (a FIFO would hold the request for ever).
  std::string real = real_local(path);
  if (!within(real_local(root.empty() ? "/" : root), real)) throw Error("hors du dossier servi");
  struct stat st;
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw Error("illisible");
  return fs::read_bytes(real);
}

void serve(App& app, std::shared_ptr<Pages> pages, std::shared_ptr<const Readers> readers, const std::string& host,
           const std::string& path, std::function<void(SchemeReply)> done) {
  app.runtime().spawn([&app, pages, readers, host, path, done = std::move(done)] {
    std::string file = path;
    file.erase(0, std::min(file.size(), file.find_first_not_of('/')));
    file = apercu::decode(file);
    std::string id = host;
    const std::string lh = "localhost";
    if (host.size() >= lh.size() && host.compare(host.size() - lh.size(), lh.size(), lh) == 0) {
      auto slash = file.find('/');
      if (slash == std::string::npos) return done(reponse(404, "", ""));
      id = file.substr(0, slash);
      file = file.substr(slash + 1);
    }
    auto dot = file.rfind('.');
    std::string type = apercu::mime_for(dot == std::string::npos ? std::string() : file.substr(dot + 1));
    std::string root, resolved;
    place::Target where;
    {
      std::lock_guard<std::mutex> l(pages->m);
      auto it = pages->pages.find(id);
      if (it == pages->pages.end()) return done(reponse(404, "", ""));
      Page& p = it->second;
      std::string own = file;
      own.erase(0, std::min(own.size(), own.find_first_not_of('/')));
      if (own == p.entry) return done(reponse(200, "text/html; charset=utf-8", p.html));
      auto r = resoudre(p.root, file);
      if (!r) return done(reponse(403, "", ""));
      resolved = *r;
      auto cached = p.resources.find(resolved);
      if (cached != p.resources.end()) return done(reponse(200, type, cached->second));
      root = p.root;
      where = p.backend;
    }
    std::string bytes;
    try {
      // Not the places' plain read: each protocol keeps the read inside the
      // root by its own means (real paths, the server's view of links).
      switch (where.kind) {
        case place::Target::Kind::Local: bytes = read_local(root, resolved); break;
        case place::Target::Kind::Sftp:
          if (!readers->sftp) throw Error("Connexion fermée");
          bytes = readers->sftp(app, where.conn, root, resolved);
          break;
        case place::Target::Kind::Ftp:
          if (!readers->ftp) throw Error("Connexion fermée");
          bytes = readers->ftp(app, where.conn, root, resolved);
          break;
      }
    } catch (const std::exception&) {
      // The page learns nothing of why.
      return done(reponse(404, "", ""));
    }
    {
      std::lock_guard<std::mutex> l(pages->m);
      auto it = pages->pages.find(id);
      if (it != pages->pages.end()) it->second.resources[resolved] = bytes;
    }
    done(reponse(200, type, std::move(bytes)));
  });
}

SchemeHandler register_commands(Dispatcher& d, std::shared_ptr<Pages> pages, std::shared_ptr<sftp::Sftps> sftps,
                                std::shared_ptr<ftp::Ftps> ftps) {
  using Str = std::string;
  d.add<Str, Str, Str, Str, Str>("page_apercu", Runs::Main, {"id", "backend", "path", "racine", "html"},
                                 [pages](Call&, Str id, Str backend, Str path, Str racine, Str html) {
                                   return page_apercu(*pages, id, backend, path, racine, html);
                                 });
  d.add<Str>("page_apercu_fermer", Runs::Main, {"id"}, [pages](Call&, Str id) { page_apercu_fermer(*pages, id); });

  auto readers = std::make_shared<Readers>();
  readers->sftp = [sftps](App& app, uint32_t conn, const std::string& root, const std::string& path) {
    return sftp::run(app, *sftps, conn, [&](std::shared_ptr<sftp::Conn> c) {
      // The server follows links: its own answer for the file's real place
      // must stay under the root's.
      auto& s = c->sftp();
      std::string real = s.realpath(path);
      if (!within(s.realpath(root.empty() ? "/" : root), real)) throw Error("hors du dossier servi");
      std::string out = sftp::read_all(*c, real, kResourceLimit + 1);
      if (out.size() > kResourceLimit) throw Error("trop gros");
      return out;
    });
  };
  readers->ftp = [ftps](App&, uint32_t conn, const std::string& root, const std::string& path) {
    if (path.find_first_of(std::string("\r\n\0", 3)) != std::string::npos ||
        root.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
      throw Error("Chemin invalide");
    std::string out = ftp::blocking(ftp::conn_of(*ftps, conn), [&](ftp::FtpConn& c) {
      std::string place = c.run([&](ftp::Client& cl) { return ftp_checked_place(cl, root, path); });
      return ftp::read_at_most(c, place, 0, kResourceLimit + 1);
    });
    if (out.size() > kResourceLimit) throw Error("trop gros");
    return out;
  };
  return [&app = d.app(), pages, readers](const std::string& host, const std::string& path,
                                          std::function<void(SchemeReply)> done) {
    serve(app, pages, readers, host, path, std::move(done));
  };
}

}  // namespace velmor::pageweb
