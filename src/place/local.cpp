/*
 * Gives the local place its operations. Most entries forward to the fs module and ignore Places
 * and the connection number. read_local_range reads a byte window with pread. expand_local walks a
 * tree into copy items, and local_walk reuses it with empty destinations.
 */
#include "place/local.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/error.hpp"
#include "fs/codec.hpp"
#include "fs/fs.hpp"
#include "fs/path.hpp"
#include "place/tables.hpp"

namespace velmor::place {

std::string read_local_range(const std::string& path, uint64_t offset, uint64_t length) {
  if (path.find('\0') != std::string::npos) throw Error("Chemin invalide");
  // fstat runs on the opened descriptor, so the file checked is the same one that is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error(fs::err(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw Error("Pas un fichier");
  }
  // The buffer is sized to the whole request and trimmed to what was read. Example: a 100-byte
  // file with offset 90 and length 20 answers 10 bytes.
  std::string out(size_t(length), '\0');
  size_t got = 0;
  while (got < out.size()) {
    // Short reads just continue. A return of 0 is end of file. EINTR retries without counting
    // anything.
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, off_t(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      throw Error(fs::err(e));
    }
    if (n == 0) break;
    got += size_t(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

void expand_local(const std::string& path, const std::string& rel, const std::string& target,
                  std::vector<copie::Item>& out) {
  struct stat st;
  // stat follows links, so a link is copied as what it points to.
  if (::stat(path.c_str(), &st) != 0) throw Error(fs::valid_utf8(path) + " : " + fs::err(errno));
  // rel grows by "/name" at each level, and the destination is target followed by rel.
  std::string dest = !target.empty() && target.back() == '/' ? target + rel : target + "/" + rel;
  if (!S_ISDIR(st.st_mode)) {
    out.push_back(copie::Item{fs::valid_utf8(path), fs::valid_utf8(dest), uint64_t(st.st_size), false});
    return;
  }
  // A folder is pushed before its contents with size 0, so a copy can create it before filling it.
  out.push_back(copie::Item{fs::valid_utf8(path), fs::valid_utf8(dest), 0, true});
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
  // Sorting makes the order of entries independent of the order readdir returns them in.
  std::stable_sort(names.begin(), names.end());  // bytes: std::string compares as unsigned char
  for (const std::string& n : names) {
    // Only entries inside a folder are skipped; a path given directly is kept whatever its name.
    if (n == ".DS_Store") continue;
    expand_local(fs::join(path, n), rel + "/" + n, target, out);
  }
}

namespace {

// The walk's own stat decides between file and folder, so is_dir is unused. Destinations are
// cleared because walk answers them empty.
std::vector<copie::Item> local_walk(const Places&, uint32_t, const std::string& path, bool) {
  std::vector<copie::Item> out;
  expand_local(path, "", "", out);
  for (copie::Item& it : out) it.destination.clear();
  return out;
}

}  // namespace

const Ops kLocalOps{
    [](const Places&, uint32_t, const std::string& path) { return fs::read_entries(path); },
    [](const Places&, uint32_t, const std::string& path) { return fs::local_info(path); },
    [](const Places&, uint32_t, const std::string& path) { return fs::read_file(path); },
    [](const Places&, uint32_t, const std::string& path, uint64_t offset, uint64_t length) {
      return read_local_range(path, offset, length);
    },
    [](const Places&, uint32_t, const std::string& path, std::string content, const std::string& encoding,
       std::optional<uint64_t> expected) { return fs::write_file(path, std::move(content), encoding, expected); },
    [](const Places&, uint32_t, const std::string& path) { fs::create_file(path); },
    [](const Places&, uint32_t, const std::string& path) { fs::create_dir(path); },
    [](const Places&, uint32_t, const std::string& from, const std::string& to) { fs::rename_path(from, to); },
    [](const Places&, uint32_t, const std::string& path) { fs::delete_path(path); },
    local_walk,
};

}  // namespace velmor::place
