/*
 * Builds the flat copy plan for a transfer. check_name runs first on every source, so an empty,
 * "." or ".." name never becomes a destination. Local sources are expanded into the target, while
 * the results of a remote walk are rebased so that each item gets a local destination. totals then
 * publishes the plan's byte and file counts into the shared progress cell.
 */
#include "transfert/plan.hpp"

#include "core/error.hpp"
#include "fs/codec.hpp"
#include "fs/path.hpp"
#include "place/local.hpp"

namespace velmor::transfert {

void check_name(const std::string& source_path) {
  std::string n = base_name(source_path);
  if (n.empty() || n == "." || n == "..") throw Error("Nom invalide : « " + fs::valid_utf8(source_path) + " »");
}

std::vector<Item> local_items(const std::vector<Source>& sources, const std::string& target) {
  std::vector<Item> out;
  for (const Source& s : sources) {
    check_name(s.path);
    place::expand_local(s.path, base_name(s.path), target, out);
  }
  return out;
}

void rebase_local(std::vector<Item>& items, const std::string& source, const std::string& target) {
  // The base is the source's parent folder. For example, "/srv/docs/" trims to "/srv/docs", which
  // gives "/srv", so the item "/srv/docs/a.txt" becomes "docs/a.txt" under target.
  std::string t = source;
  while (!t.empty() && t.back() == '/') t.pop_back();
  size_t slash = t.rfind('/');
  std::string base = slash == std::string::npos ? "" : t.substr(0, slash);
  for (Item& it : items) {
    std::string rel = it.source.compare(0, base.size(), base) == 0 ? it.source.substr(base.size()) : it.source;
    size_t first = rel.find_first_not_of('/');
    rel = first == std::string::npos ? "" : rel.substr(first);
    // A name a server sent never climbs out of the destination folder.
    if (("/" + rel + "/").find("/../") != std::string::npos) throw Error("Nom invalide : « " + it.source + " »");
    it.destination = target.empty() || target.back() == '/' ? target + rel : target + "/" + rel;
  }
}

void totals(Cell& cell, const std::vector<Item>& items) {
  uint64_t total = 0, files = 0;
  for (const Item& it : items) {
    total += it.size;
    if (!it.is_dir) ++files;
  }
  // Both counts and the state are set within one locked change, so a copy taken by another thread
  // never sees a total without its file count.
  cell.change([&](Progress& p) {
    p.total = total;
    p.files_total = files;
    p.state = "en_cours";
  });
}

}  // namespace velmor::transfert
