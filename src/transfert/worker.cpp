#include "transfert/worker.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <unordered_set>

#include "core/error.hpp"
#include "fs/codec.hpp"
#include "ftp/files.hpp"
#include "ftp/transfer.hpp"
#include "sftp/files.hpp"
#include "sftp/transfer.hpp"
#include "transfert/plan.hpp"

namespace velmor::transfert {

namespace {

constexpr const char* kUnknown = "Protocole inconnu";
// How long removing a partial remote file may take on a server that stalls.
constexpr std::chrono::seconds kCleanUp{5};

std::string parent_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Runs the items in order with `step(item)`, which throws Error; the cancel
// test, `current` and `files_done` around each.
template <class Step>
void run_items(const std::vector<Item>& items, const Prog& prog, Cell& cell, Step&& step) {
  for (const Item& it : items) {
    if (prog.cancel->load()) throw Error(kCancelled);
    cell.change([&](Progress& p) { p.current = base_name(it.source); });
    step(it);
    if (!it.is_dir) cell.change([](Progress& p) { ++p.files_done; });
  }
}

std::vector<Item> plan_download(const std::vector<Source>& sources, const std::string& target,
                                const std::function<std::vector<Item>(const Source&)>& walk) {
  std::vector<Item> plan;
  for (const Source& s : sources) {
    check_name(s.path);
    std::vector<Item> items = walk(s);
    rebase_local(items, s.path, target);
    plan.insert(plan.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  }
  return plan;
}

void sftp_way(const place::Places& pl, const Prog& prog, Cell& cell, uint32_t conn, bool upload,
              const std::vector<Source>& sources, const std::string& target) {
  std::vector<Item> plan = upload ? local_items(sources, target) : plan_download(sources, target, [&](const Source& s) {
    return sftp::walk(pl.app, pl.sftps, conn, s.path, s.is_dir);
  });
  totals(cell, plan);
  // Folders this transfer made: the files going into them are new.
  std::unordered_set<std::string> made;
  run_items(plan, prog, cell, [&](const Item& it) {
    if (!upload) {
      if (it.is_dir) make_local_dirs(it.destination);
      // A failed download leaves no partial file and an existing one as it
      // was: nothing to clean up here.
      else sftp::download(pl.app, pl.sftps, conn, it.source, it.destination, prog);
      return;
    }
    if (it.is_dir) {
      if (sftp::make_folder(pl.app, pl.sftps, conn, it.destination)) made.insert(it.destination);
      return;
    }
    bool in_place = false;
    try {
      sftp::upload(pl.app, pl.sftps, conn, it.source, it.destination, prog, &in_place,
                   made.count(parent_of(it.destination)) > 0);
    } catch (const Error&) {
      // Only a file written in place can be partial; otherwise the
      // destination is still the file that was there before.
      if (in_place) sftp::remove_quiet(pl.app, pl.sftps, conn, it.destination);
      throw;
    }
  });
}

// DELE on the own connection, or on a new one when it broke; bounded in time.
// False when no server answered it.
bool remove_remote(std::unique_ptr<ftp::Client>& c, const ftp::Params& params, const std::string& path) {
  ftp::AbortWhen bounded(nullptr, std::chrono::steady_clock::now() + kCleanUp);
  try {
    if (!c || c->broken()) c = ftp::open_stream(params);
    c->command("DELE " + path);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void ftp_way(const place::Places& pl, const Prog& prog, Cell& cell, uint32_t conn, bool upload,
             const std::vector<Source>& sources, const std::string& target) {
  ftp::Params params;
  std::unique_ptr<ftp::Client> c = ftp::second_stream(pl.ftps, conn, &params);
  std::shared_ptr<ftp::FtpConn> registered = ftp::conn_of(pl.ftps, conn);
  if (upload) {
    // What earlier saves and uploads could not remove goes first.
    try {
      ftp::remove_left(*registered, *c);
    } catch (const std::exception&) {
    }
  }
  // Dropped without QUIT unless every item succeeded.
  std::vector<Item> plan =
      upload ? local_items(sources, target)
             : plan_download(sources, target, [&](const Source& s) { return ftp::walk(*c, s.path, s.is_dir); });
  totals(cell, plan);
  run_items(plan, prog, cell, [&](const Item& it) {
    if (!upload) {
      if (it.is_dir) make_local_dirs(it.destination);
      else ftp::download(*c, it.source, it.destination, prog);
      return;
    }
    if (it.is_dir) {
      ftp::mkdir_quiet(*c, it.destination);
      return;
    }
    ftp::Stored st;
    try {
      ftp::upload(*c, it.source, it.destination, prog, &st);
    } catch (const Error&) {
      // The destination is deleted only when STOR began on it; a temporary
      // file the upload could not remove goes too.
      if (st.in_place) remove_remote(c, params, it.destination);
      // Still there once the connection is back: the next save or upload.
      if (!st.left.empty() && !remove_remote(c, params, st.left)) registered->leave(st.left);
      throw;
    }
  });
  try {
    c->quit();
  } catch (const std::exception&) {
  }
}

}  // namespace

void make_local_dirs(const std::string& path) {
  std::string at;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string::npos) slash = path.size();
    at = path.substr(0, slash);
    i = slash + 1;
    if (at.empty() || at.back() == '/') continue;
    if (::mkdir(at.c_str(), 0777) == 0) continue;
    int e = errno;
    struct stat st;
    if (e == EEXIST && ::stat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    throw Error(fs::err(e));
  }
}

std::optional<std::string> run(const place::Places& places, const Prog& prog, Cell& cell, const std::string& protocol,
                               uint32_t conn, bool upload, const std::vector<Source>& sources,
                               const std::string& target) {
  try {
    // Two ways, not the places' table: FTP copies on a control connection of
    // its own and cleans up there; SFTP reaches the connection's lanes.
    if (protocol == "sftp") sftp_way(places, prog, cell, conn, upload, sources, target);
    else if (protocol == "ftp") ftp_way(places, prog, cell, conn, upload, sources, target);
    else return std::string(kUnknown);
  } catch (const Error& e) {
    return e.text();
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

}  // namespace velmor::transfert
