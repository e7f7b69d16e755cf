// FTPS transfers through the transfer worker against curl and lftp on the
// same loopback pure-ftpd (explicit TLS, protected data channel): one large
// file up and down against curl, and a tree of small files up and down
// against `lftp mirror`. Every figure covers the whole job, connection
// included, on both sides.
//   ftp_transfer_bench SERVER_DIR PORT USER PASS SIZE_MIB FILES FILE_KIB
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common.hpp"
#include "core/app.hpp"
#include "core/events.hpp"
#include "core/runtime.hpp"
#include "ftp/conn.hpp"
#include "sftp/state.hpp"
#include "transfert/worker.hpp"

using namespace velmor;

using namespace bench;

int main(int argc, char** argv) {
  if (argc < 8) {
    fprintf(stderr, "usage: %s SERVER_DIR PORT USER PASS SIZE_MIB FILES FILE_KIB\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const std::string dir = argv[1], user = argv[3], pass = argv[4];
  // atoi turns non-numeric arguments into 0 without complaint.
  const int port = atoi(argv[2]), files = atoi(argv[6]), kib = atoi(argv[7]);
  // Kept 64-bit so that mib << 20 cannot overflow: 1024 gives 1073741824 bytes.
  const uint64_t mib = uint64_t(atoll(argv[5]));
  const std::string srv = dir + "/srv/pure", work = dir + "/work";
  const std::string url = "ftp://127.0.0.1:" + std::to_string(port);
  // Shared curl prefix: -k skips certificate checks, --ssl-reqd insists on TLS, --ftp-pasv uses
  // passive data connections.
  const std::string curl = "curl -s -S -k --ssl-reqd --ftp-pasv -u '" + user + ":" + pass + "' ";
  // The prefix ends inside an open single-quoted -e script. Each use appends its command and
  // "bye'" to close it before the host.
  const std::string lftp = "lftp -u '" + user + "," + pass + "' -p " + std::to_string(port) +
                           " -e 'set ssl:verify-certificate no; set ftp:ssl-force yes; set ftp:ssl-protect-data yes; ";
  // Recursively gives the served folder to uid and gid 65534, the links themselves with -h. It is
  // called before each download and before the tree upload.
  auto own = [&] { run("chown -R -h 65534:65534 '" + srv + "'"); };
  run("rm -rf '" + work + "' && mkdir -p '" + work + "/down-v' '" + work + "/down-c' '" + work + "/tree'");
  run("head -c " + std::to_string(mib << 20) + " /dev/urandom > '" + work + "/big.bin'");
  make_tree(work + "/tree", files, kib);

  RecordingEvents events;
  Runtime runtime;
  App app(events, runtime);
  sftp::Sftps sftps;
  ftp::Ftps ftps;
  place::Places places{app, sftps, ftps};
  ftp::Params p{"c", "Banc", "127.0.0.1", uint16_t(port), user, pass, ftp::TlsMode::SansVerif};
  // A single FTPS connection, registered before any timing, serves every velmor transfer through
  // its index conn.
  uint32_t conn = ftps.insert(std::make_shared<ftp::FtpConn>(p, ftp::open_stream(p)));
  // Each job gets fresh progress and cell state. An error string from transfert::run ends the
  // benchmark. The figure is in seconds.
  auto velmor = [&](bool up, const std::string& from, bool is_dir, const std::string& into) {
    copie::Prog prog;
    transfert::Cell cell;
    auto t = Clock::now();
    if (auto e = transfert::run(places, prog, cell, "ftp", conn, up, {{from, is_dir}}, into)) die("Velmor: " + *e);
    return secs_since(t);
  };

  // One large file.
  double vu = velmor(true, work + "/big.bin", false, "/");
  // Each transfer is checked byte for byte, and a mismatch exits through run. curl uploads under
  // another name, so both copies are compared.
  run("cmp '" + work + "/big.bin' '" + srv + "/big.bin'");
  double cu = timed(curl + "-T '" + work + "/big.bin' " + url + "/curl.bin");
  run("cmp '" + work + "/big.bin' '" + srv + "/curl.bin'");
  own();
  double vd = velmor(false, "/big.bin", false, work + "/down-v");
  run("cmp '" + work + "/big.bin' '" + work + "/down-v/big.bin'");
  double cd = timed(curl + "-o '" + work + "/down-c/big.bin' " + url + "/big.bin");
  run("cmp '" + work + "/big.bin' '" + work + "/down-c/big.bin'");
  // The large files are removed before the tree phase.
  run("rm -f '" + srv + "/big.bin' '" + srv + "/curl.bin' '" + work + "/big.bin'");

  // The tree.
  run("mkdir -p '" + srv + "/v' '" + srv + "/l'");
  own();
  double tvu = velmor(true, work + "/tree", true, "/v");
  run("diff -r '" + work + "/tree' '" + srv + "/v/tree'");
  // mirror -R uploads. --no-perms leaves file modes alone. lftp's output is discarded.
  double tlu = timed(lftp + "mirror -R --no-perms " + work + "/tree /l/tree; bye' 127.0.0.1 >/dev/null");
  run("diff -r '" + work + "/tree' '" + srv + "/l/tree'");
  own();
  double tvd = velmor(false, "/v/tree", true, work + "/down-v");
  run("diff -r '" + work + "/tree' '" + work + "/down-v/tree'");
  double tld = timed(lftp + "mirror --no-perms /l/tree " + work + "/down-c/tree; bye' 127.0.0.1 >/dev/null");
  run("diff -r '" + work + "/tree' '" + work + "/down-c/tree'");

  // Decimal megabytes: 100 MiB is 104.8576 MB.
  double mb = double(mib << 20) / 1e6;
  printf("FTPS, pure-ftpd on loopback\n");
  // These ratios are the peer's time over ours, so a value above 1 means velmor was faster. This
  // is the reverse of archive_bench and fs_bench.
  printf("%4llu MiB up     Velmor %7.1f MB/s   curl %7.1f MB/s   ratio %.2f\n", (unsigned long long)mib, mb / vu,
         mb / cu, cu / vu);
  printf("%4llu MiB down   Velmor %7.1f MB/s   curl %7.1f MB/s   ratio %.2f\n", (unsigned long long)mib, mb / vd,
         mb / cd, cd / vd);
  printf("%d x %d KiB up     Velmor %7.1f files/s   lftp mirror %7.1f files/s   ratio %.2f\n", files, kib, files / tvu,
         files / tlu, tlu / tvu);
  printf("%d x %d KiB down   Velmor %7.1f files/s   lftp mirror %7.1f files/s   ratio %.2f\n", files, kib, files / tvd,
         files / tld, tld / tvd);
  return 0;
}
