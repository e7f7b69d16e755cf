#include "ftp/transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "core/fd.hpp"
#include "fs/atomic.hpp"
#include "fs/causes.hpp"
#include "fs/codec.hpp"
#include "fs/path.hpp"
#include "ftp/files.hpp"
#include "ftp/listing.hpp"

namespace velmor::ftp {

namespace {

constexpr const char* kCancelled = "Transfert annulé";
constexpr size_t kFileBlock = 262144;  // local reads of an upload
constexpr size_t kStep = 65536;        // most bytes one copy step moves and counts
// How long the clean-up of a temporary file may wait on a server that stalls.
constexpr std::chrono::seconds kCleanUp{2};

void check_cancel(const copie::Prog& prog) {
  if (prog.cancel->load(std::memory_order_relaxed)) throw Error(kCancelled);
}

// The local file from its start to the data connection, step by step;
// counted in the progress unless it is sent a second time.
void send_file(int fd, DataStream& s, const copie::Prog& prog, bool counted = true) {
  if (::lseek(fd, 0, SEEK_SET) != 0) throw Error(fs::err(errno));
  std::vector<char> buf(kFileBlock);
  for (;;) {
    check_cancel(prog);
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(fs::err(errno));
    }
    if (n == 0) return;
    for (size_t off = 0; off < size_t(n); off += kStep) {
      check_cancel(prog);
      size_t len = std::min(kStep, size_t(n) - off);
      s.write(buf.data() + off, len);
      if (counted) prog.bytes->fetch_add(len, std::memory_order_relaxed);
    }
  }
}

// DELE of a temporary file, bounded in time; named in `left` when it stays.
void remove_temp(Client& c, const std::string& tmp, Stored& st) {
  AbortWhen quiet(nullptr, std::chrono::steady_clock::now() + kCleanUp);
  try {
    if (!c.broken() && c.command("DELE " + tmp).code / 100 == 2) return;
  } catch (const std::exception&) {
  }
  st.left = tmp;
}

std::string temp_beside(const std::string& dir, std::string name) {
  if (name.size() > 200) name.resize(200);  // room for the rest within 255 bytes
  return fs::join(dir, "." + name + ".kelvaran-tmp-" + fs::random_suffix());
}

}  // namespace

std::unique_ptr<Client> second_stream(Ftps& ftps, uint32_t conn, Params* params) {
  std::shared_ptr<FtpConn> c = conn_of(ftps, conn);
  Params p;
  {
    std::lock_guard<std::mutex> l(c->lock);
    p = c->params;
  }
  std::unique_ptr<Client> out = open_stream(p);
  if (params) *params = std::move(p);
  return out;
}

std::vector<copie::Item> walk(Client& c, const std::string& path, bool is_dir) {
  std::vector<copie::Item> out;
  if (!is_dir) {
    uint64_t size = 0;
    try {
      Reply r = c.command("SIZE " + path);
      if (r.code == 213) size = std::strtoull(r.text.c_str(), nullptr, 10);
    } catch (const FtpError&) {
      if (c.broken()) throw;
    }
    out.push_back(copie::Item{path, {}, size, false});
    return out;
  }
  out.push_back(copie::Item{path, {}, 0, true});
  std::vector<std::string> stack{path};
  while (!stack.empty()) {
    std::string folder = std::move(stack.back());
    stack.pop_back();
    for (const Row& r : list_files(c, folder)) {
      // list_files already refused names that would leave the folder.
      if (r.name == ".DS_Store" || r.kind == Row::Kind::Link) continue;
      std::string child = !folder.empty() && folder.back() == '/' ? folder + r.name : folder + "/" + r.name;
      if (r.kind == Row::Kind::Dir) {
        stack.push_back(child);
        out.push_back(copie::Item{std::move(child), {}, 0, true});
      } else {
        out.push_back(copie::Item{std::move(child), {}, r.size, false});
      }
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const copie::Item& a, const copie::Item& b) { return a.source < b.source; });
  return out;
}

void upload(Client& c, const std::string& local, const std::string& remote, const copie::Prog& prog, Stored* out) {
  Stored st;
  Fd f(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f.valid()) throw Error(fs::err(errno));
  struct stat info;
  if (::fstat(f.get(), &info) != 0) throw Error(fs::err(errno));
  if (S_ISDIR(info.st_mode)) throw Error(fs::err(EISDIR));
  AbortWhen abort(prog.cancel.get());
  // A cut while the destination is rewritten from the complete copy: that
  // copy stays for the user, named in the error.
  std::string kept;
  try {
    check_cancel(prog);
    auto [dir, name] = parent_and_name(remote);
    std::unique_ptr<DataStream> s;
    std::string tmp;
    std::optional<Row> before = name.empty() ? std::nullopt : replaced_facts(c, remote);
    bool regular = before && before->kind == Row::Kind::File;
    if (regular) check_writable(c, *before, remote);
    // A rename would replace a link by a plain file: written through the link.
    if (!name.empty() && !(before && before->kind == Row::Kind::Link)) {
      tmp = temp_beside(dir, name);
      try {
        s = c.open_data("STOR " + tmp);
      } catch (const FtpError& e) {
        // A folder where new files may not be made: only in place is left.
        if (e.kind() != FtpError::Kind::Unexpected) {
          // No answer: the server may have made the file all the same.
          remove_temp(c, tmp, st);
          throw;
        }
      }
    }
    if (s) {
      try {
        send_file(f.get(), *s, prog);
        s->finish();
        s.reset();
      } catch (const std::exception&) {
        s.reset();
        remove_temp(c, tmp, st);
        throw;
      }
      try {
        if (!(regular && rename_changes_file(c, *before, tmp))) {
          carry_mode(c, before, tmp);
          Reply from = c.command("RNFR " + tmp);
          Reply to = from.code == 350 ? c.command("RNTO " + remote) : from;
          if (to.code / 100 == 2) {
            if (out) *out = st;
            return;
          }
        }
        // Renaming would make another file (or the server will not): the
        // destination keeps its inode, owner and links, rewritten from the
        // complete copy, which then goes. A refused STOR changes nothing.
        s = c.open_data("STOR " + remote);
      } catch (const std::exception&) {
        remove_temp(c, tmp, st);
        throw;
      }
      try {
        send_file(f.get(), *s, prog, false);
        s->finish();
      } catch (const std::exception& e) {
        s.reset();
        kept = fs::kept_text(tmp, cancelled_or(e, prog));
      }
      if (kept.empty()) remove_temp(c, tmp, st);
    } else {
      s = c.open_data("STOR " + remote);
      st.in_place = true;
      send_file(f.get(), *s, prog);
      s->finish();
    }
  } catch (const std::exception& e) {
    if (out) *out = st;
    throw Error(cancelled_or(e, prog));
  }
  if (out) *out = st;
  if (!kept.empty()) throw Error(kept);
}

void download(Client& c, const std::string& remote, const std::string& local, const copie::Prog& prog) {
  // Created before anything is asked of the server; the destination itself
  // is replaced only once every byte is here.
  fs::TempFile dst(local, 0666, true);
  AbortWhen abort(prog.cancel.get());
  try {
    check_cancel(prog);
    auto s = c.open_data("RETR " + remote);
    std::vector<char> buf(kStep);
    try {
      for (bool end = false; !end;) {
        check_cancel(prog);
        // One TLS record a read: the step is gathered before it goes to disk.
        size_t n = 0;
        while (n < buf.size()) {
          size_t got = s->read(buf.data() + n, buf.size() - n);
          if (got == 0) {
            end = true;
            break;
          }
          n += got;
          prog.bytes->fetch_add(got, std::memory_order_relaxed);
        }
        if (n) dst.write(buf.data(), n);
      }
    } catch (const std::exception&) {
      s->abandon();
      throw;
    }
    s->finish();
  } catch (const std::exception& e) {
    throw Error(cancelled_or(e, prog));
  }
  dst.commit();
}

void mkdir_quiet(Client& c, const std::string& path) noexcept {
  try {
    c.command("MKD " + path);
  } catch (...) {
  }
}

std::string cancelled_or(const std::exception& e, const copie::Prog& prog) {
  if (prog.cancel->load()) return kCancelled;
  return e.what();
}

}  // namespace velmor::ftp
