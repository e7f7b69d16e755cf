// A tree of many small files up and down through the transfer worker over
// SFTP, against OpenSSH's `sftp -r` put and get, same sshd, user and key,
// through a proxy that adds a round trip (bench/transfer-tree).
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "clients/clients.hpp"
#include "common.hpp"
#include "core/app.hpp"
#include "core/error.hpp"
#include "core/events.hpp"
#include "core/runtime.hpp"
#include "ftp/conn.hpp"
#include "sftp/wrapper.hpp"
#include "transfert/worker.hpp"

using namespace velmor;

using namespace bench;

int main(int argc, char** argv) {
  if (argc < 6) {
    fprintf(stderr, "usage: %s SERVER_DIR PROXY_PORT USER FILES FILE_KIB\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const std::string dir = argv[1], user = argv[3];
  const int proxy = atoi(argv[2]), files = atoi(argv[4]), kib = atoi(argv[5]);
  const std::string key = dir + "/client_ed25519";
  const std::string home = dir + "/bench-home", work = dir + "/work";
  private_home(dir, work);
  write_clients(dir, {sftp_client("far", proxy, user, key)});

  // The tree: 100 folders of files/100 files each, random bytes.
  const std::string src = work + "/tree";
  make_tree(src, files, kib);

  RecordingEvents events;
  Runtime runtime;
  App app(events, runtime);
  sftp::Sftps sftps;
  ftp::Ftps ftps;
  place::Places places{app, sftps, ftps};
  uint32_t conn = sftp::connect(app, sftps, "far", std::nullopt).conn;

  auto velmor = [&](bool up, const std::string& from, const std::string& into) {
    copie::Prog prog;
    transfert::Cell cell;
    auto t = Clock::now();
    auto e = transfert::run(places, prog, cell, "sftp", conn, up, {{from, true}}, into);
    if (e) die("Velmor: " + *e);
    return secs_since(t);
  };
  auto openssh = [&](bool up, const std::string& from, const std::string& into) {
    std::string batch = work + "/batch";
    std::ofstream(batch) << (up ? "put -r " : "get -r ") << from << " " << into << "\n";
    std::string cmd = "sftp -q -F /dev/null -b '" + batch +
                      "' -o BatchMode=yes -o StrictHostKeyChecking=accept-new -o UserKnownHostsFile='" + home +
                      "/ssh_known_hosts' -o IdentitiesOnly=yes -i '" + key + "' -P " + std::to_string(proxy) + " " +
                      user + "@127.0.0.1 >/dev/null";
    auto t = Clock::now();
    run(cmd);
    return secs_since(t);
  };
  auto same = [&](const std::string& copy) { run("diff -r '" + src + "' '" + copy + "'"); };
  auto fresh = [&](const std::string& d) { run("rm -rf '" + d + "' && mkdir -m 777 '" + d + "'"); };

  // Upload: into an empty folder each time; the server writes as `user`.
  fresh(work + "/v-up");
  double vu = velmor(true, src, work + "/v-up");
  same(work + "/v-up/tree");
  fresh(work + "/o-up");
  double ou = openssh(true, src, work + "/o-up");
  same(work + "/o-up/tree");
  // Download of the uploaded copy.
  fresh(work + "/v-down");
  double vd = velmor(false, work + "/v-up/tree", work + "/v-down");
  same(work + "/v-down/tree");
  fresh(work + "/o-down");
  double od = openssh(false, work + "/o-up/tree", work + "/o-down");
  same(work + "/o-down/tree");
  sftp::disconnect(sftps, conn);

  printf("%d files of %d KiB in 100 folders, 20 ms RTT\n", files, kib);
  printf("upload    Velmor %8.1f files/s   OpenSSH sftp -r %8.1f files/s   ratio %.2f\n", files / vu, files / ou,
         ou / vu);
  printf("download  Velmor %8.1f files/s   OpenSSH sftp -r %8.1f files/s   ratio %.2f\n", files / vd, files / od,
         od / vd);
  return 0;
}
