#include "search/search.hpp"

#include <limits>

#include "ftp/mirror.hpp"
#include "search/local.hpp"
#include "search/remote.hpp"
#include "sftp/exec.hpp"

namespace velmor::search {

place::Target target_of(const std::string& protocol, std::optional<uint32_t> conn) {
  auto t = place::from_args(protocol, conn);
  if (!t) throw Error(kEmplacementInconnu);
  return *t;
}

std::vector<Hit> search_tour(const place::Places& p, const place::Target& t, const std::string& root,
                             const std::string& pattern, bool regex, size_t limit, std::optional<uint64_t> generation) {
  if (pattern.empty()) return {};
  // Not a file operation: each place searches its own way (here, a script
  // over SSH, a local mirror of an FTP folder).
  switch (t.kind) {
    case place::Target::Kind::Local: return local_search_native(root, pattern, regex, limit, generation);
    case place::Target::Kind::Sftp: {
      std::string line = search_script(root, pattern, regex, limit);
      return parse_hits(root, sftp::exec(p.app, p.sftps, t.conn, line));
    }
    case place::Target::Kind::Ftp: break;
  }
  std::string folder = sftp::lossy_utf8(ftp::mirror(p.app, p.ftps, t.conn, root));
  std::string local = folder, remote = root;
  while (!local.empty() && local.back() == '/') local.pop_back();
  while (!remote.empty() && remote.back() == '/') remote.pop_back();
  // At the server's root the mirror's own index is in the searched folder;
  // it is one line, so one more hit is asked for in its place.
  bool at_root = remote.empty();
  size_t asked = at_root && limit < std::numeric_limits<size_t>::max() ? limit + 1 : limit;
  auto hits = local_search_native(folder, pattern, regex, asked, generation);
  std::vector<Hit> out;
  out.reserve(hits.size());
  for (auto& h : hits) {
    h.path = remote + h.path.substr(std::min(local.size(), h.path.size()));
    if (at_root && h.path == "/" + std::string(ftp::kMirrorIndex)) continue;
    if (out.size() == limit) break;
    out.push_back(std::move(h));
  }
  return out;
}

void register_commands(Dispatcher& d, std::shared_ptr<sftp::Sftps> sftps, std::shared_ptr<ftp::Ftps> ftps) {
  d.add<std::string, std::optional<uint32_t>, std::string, std::string, bool>(
      "search_files", Runs::Runtime, {"protocol", "conn", "root", "pattern", "regex"},
      [sftps, ftps](Call& c, std::string protocol, std::optional<uint32_t> conn, std::string root, std::string pattern,
                    bool regex) {
        place::Target t = target_of(protocol, conn);
        // Searches are numbered in the order the page sent them, not the order
        // threads start them: a later search must never be the one that quits.
        uint64_t generation = c.order, latest = PANNEAU.load();
        while (latest < generation && !PANNEAU.compare_exchange_weak(latest, generation)) {
        }
        place::Places places{c.app, *sftps, *ftps};
        return search_tour(places, t, root, pattern, regex, kPanelLimit, generation);
      });
}

}  // namespace velmor::search
