#include "transfert/plan.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "core/error.hpp"
#include "fs/codec.hpp"
#include "fs/path.hpp"

namespace velmor::transfert {

namespace {

struct Walk {
  std::string target;
  std::vector<Item>& out;

  void walk(const std::string& path, const std::string& rel) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) throw Error(fs::valid_utf8(path) + " : " + fs::err(errno));
    std::string dest = !target.empty() && target.back() == '/' ? target + rel : target + "/" + rel;
    if (!S_ISDIR(st.st_mode)) {
      out.push_back(Item{fs::valid_utf8(path), fs::valid_utf8(dest), uint64_t(st.st_size), false});
      return;
    }
    out.push_back(Item{fs::valid_utf8(path), fs::valid_utf8(dest), 0, true});
    std::vector<std::string> names;
    {
      DIR* d = ::opendir(path.c_str());
      if (!d) throw Error(fs::err(errno));
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
      }
      ::closedir(d);
    }
    std::stable_sort(names.begin(), names.end());  // bytes: std::string compares as unsigned char
    for (const std::string& n : names) {
      if (n == ".DS_Store") continue;
      walk(fs::join(path, n), rel + "/" + n);
    }
  }
};

}  // namespace

void check_name(const std::string& source_path) {
  std::string n = base_name(source_path);
  if (n.empty() || n == "." || n == "..") throw Error("Nom invalide : « " + fs::valid_utf8(source_path) + " »");
}

std::vector<Item> local_items(const std::vector<Source>& sources, const std::string& target) {
  std::vector<Item> out;
  Walk w{target, out};
  for (const Source& s : sources) {
    check_name(s.path);
    w.walk(s.path, base_name(s.path));
  }
  return out;
}

void rebase_local(std::vector<Item>& items, const std::string& source, const std::string& target) {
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
  cell.change([&](Progress& p) {
    p.total = total;
    p.files_total = files;
    p.state = "en_cours";
  });
}

}  // namespace velmor::transfert
