// The transfer commands.
//
//   transfer_start {protocol: "sftp"|"ftp", conn: u32, upload: bool,
//                   sources: [{path, is_dir}] (or [path, is_dir] pairs),
//                   target: text, label: text}
//     → the new transfer number (from 1), at once; "Rien à transférer" when
//       sources is empty. Another protocol is accepted and ends in "erreur"
//       with "Protocole inconnu".
//   transfer_cancel {id: u32} → null; an unknown or finished number is no error.
//   copy_local {sources: [{path, is_dir}], target: text} → null
//     (local to local, no events; "« {} » ne peut pas être copié dans
//     lui-même." / "« {} » est déjà dans ce dossier.")
//   transfer_fetch {protocol: "sftp"|"ftp", conn: u32, sources: [...], label: text}
//     → [local path of each source's copy, in order], in a fresh folder of
//       the cache ("glisser/<ms>"); no events, no cancel.
//   drag_icon {} → absolute path of the drag image (written once).
//
// Events:
//   "transfert" {id, upload, label, name, target, done, total, files_done,
//                files_total, current, state, error}
//     every 250 ms while a transfer runs, then once with the final state.
//     state: "preparation" → "en_cours" → "fini" | "annule" | "erreur";
//     error: text for "erreur", else null. name: the only source's base name
//     or "{n} éléments". done/total are bytes; files_* count files only.
//     A transfer that ends within 250 ms sends only the final event.
//   "kel-changed" {backend, path}, once per source after the final event:
//     backend "sftp:N"/"ftp:N" (upload) or "local" (download), path the
//     source's copy in the target folder.
#include "transfert/commands.hpp"

#include <chrono>
#include <condition_variable>
#include <thread>

#include "core/error.hpp"
#include "fs/path.hpp"
#include "place/place.hpp"
#include "transfert/local.hpp"
#include "transfert/worker.hpp"

namespace velmor::transfert {

namespace {

constexpr auto kTick = std::chrono::milliseconds(250);

// Publishes the record every 250 ms until stopped; stop() returns once the
// thread has ended, so no tick can follow the final event.
class Ticker {
 public:
  Ticker(App& app, std::shared_ptr<Cell> cell, std::shared_ptr<std::atomic<uint64_t>> bytes)
      : th_([this, &app, cell, bytes] {
          std::unique_lock<std::mutex> l(m_);
          while (!cv_.wait_for(l, kTick, [this] { return stop_; })) {
            l.unlock();
            Progress copy;
            cell->change([&](Progress& p) {
              p.done = bytes->load();
              copy = p;
            });
            app.events().emit("transfert", Json(copy));
            l.lock();
          }
        }) {}
  ~Ticker() { stop(); }
  void stop() {
    {
      std::lock_guard<std::mutex> l(m_);
      stop_ = true;
    }
    cv_.notify_all();
    if (th_.joinable()) th_.join();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread th_;  // last: started once the rest is ready
};

}  // namespace

uint32_t start(App& app, Transfers& t, std::shared_ptr<sftp::Sftps> sftps, std::shared_ptr<ftp::Ftps> ftps,
               const std::string& protocol, uint32_t conn, bool upload, std::vector<Source> sources,
               const std::string& target, const std::string& label) {
  if (sources.empty()) throw Error("Rien à transférer");
  Prog prog;
  uint32_t id = t.running.insert(std::make_shared<Prog>(prog));
  auto cell = std::make_shared<Cell>();
  cell->p.id = id;
  cell->p.upload = upload;
  cell->p.label = label;
  cell->p.name = display_name(sources);
  cell->p.target = target;
  auto ticker = std::make_shared<Ticker>(app, cell, prog.bytes);
  app.runtime().spawn(
      [&app, &t, sftps, ftps, prog, cell, ticker, id, protocol, conn, upload, sources = std::move(sources), target] {
        place::Places places{app, *sftps, *ftps};
        std::optional<std::string> err = run(places, prog, *cell, protocol, conn, upload, sources, target);
        ticker->stop();
        Progress last;
        cell->change([&](Progress& p) {
          p.done = prog.bytes->load();
          if (!err) {
            p.state = "fini";
          } else if (*err == kCancelled) {
            p.state = "annule";
          } else {
            p.state = "erreur";
            p.error = *err;
          }
          last = p;
        });
        app.events().emit("transfert", Json(last));
        std::string backend = upload ? protocol + ":" + std::to_string(conn) : "local";
        for (const Source& s : sources) {
          std::string name = base_name(s.path);
          std::string path = upload ? (target.empty() || target.back() != '/' ? target + "/" + name : target + name)
                                    : (target.empty() ? name : fs::join(target, name));
          app.events().emit("kel-changed", Json{{"backend", backend}, {"path", path}});
        }
        t.running.remove(id);
      });
  return id;
}

void register_commands(Dispatcher& d, std::shared_ptr<Transfers> t, std::shared_ptr<sftp::Sftps> sftps,
                       std::shared_ptr<ftp::Ftps> ftps) {
  d.add<std::string, uint32_t, bool, std::vector<Source>, std::string, std::string>(
      "transfer_start", Runs::Runtime, {"protocol", "conn", "upload", "sources", "target", "label"},
      [t, sftps, ftps](Call& c, std::string protocol, uint32_t conn, bool upload, std::vector<Source> sources,
                       std::string target, std::string label) {
        return start(c.app, *t, sftps, ftps, protocol, conn, upload, std::move(sources), target, label);
      });
  d.add<uint32_t>("transfer_cancel", Runs::Main, {"id"}, [t](Call&, uint32_t id) { cancel(*t, id); });
  d.add<std::vector<Source>, std::string>(
      "copy_local", Runs::Runtime, {"sources", "target"},
      [](Call&, std::vector<Source> sources, std::string target) { copy_local(sources, target); });
  d.add<std::string, uint32_t, std::vector<Source>, std::string>(
      "transfer_fetch", Runs::Runtime, {"protocol", "conn", "sources", "label"},
      [sftps, ftps](Call& c, std::string protocol, uint32_t conn, std::vector<Source> sources, std::string label) {
        return fetch(place::Places{c.app, *sftps, *ftps}, protocol, conn, sources, label);
      });
  d.add<>("drag_icon", Runs::Main, {}, [](Call&) { return drag_icon(); });
}

}  // namespace velmor::transfert
