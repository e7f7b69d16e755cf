// ftp_read_bytes of a 100 MiB file over FTPS (explicit TLS, protected data
// channel) against curl on the same loopback servers. Both sides are timed
// from the command to the last byte; curl's figure leaves out its connection
// set-up (time_pretransfer), velmor's connection is already open, as it is
// when the user opens a file.
// curl cannot read from pyftpdlib over TLS (it starts the data connection's
// handshake before RETR, which pyftpdlib answers with a reset): there the peer
// is lftp, its `get` minus a session that only lists the file (connection,
// login and one listing).
//   ftp_read_bench SERVER_DIR PURE_PORT VS_PORT USER PASS RUNS [PY_PORT]
// SERVER_DIR holds the servers made by tests/fixtures/ftp-servers.sh, with
// big.bin in each served folder.
#include <glib.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/dispatcher.hpp"
#include "core/events.hpp"
#include "core/runtime.hpp"
#include "ftp/commands.hpp"
#include "ftp/conn.hpp"
#include "ftp/files.hpp"

using namespace velmor;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// curl's transfer time in ms (total minus set-up), or a negative number.
double curl_ms(int port, const std::string& user, const std::string& pass) {
  std::string cmd = "curl -s -k --ssl-reqd --ftp-pasv -u '" + user + ":" + pass +
                    "' -o /dev/null -w "
                    "'%{time_pretransfer} %{time_total} %{size_download}' ftp://127.0.0.1:" +
                    std::to_string(port) + "/big.bin";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  double pre = 0, total = 0, size = 0;
  int got = fscanf(p, "%lf %lf %lf", &pre, &total, &size);
  int rc = pclose(p);
  if (got != 3 || rc != 0 || size != 104857600) return -1;
  return (total - pre) * 1000;
}

// lftp's transfer time in ms: `get` minus a session that only lists the
// file; a negative number when it fails.
double lftp_ms(int port, const std::string& user, const std::string& pass) {
  auto session = [&](const std::string& what) {
    std::string cmd =
        "lftp -c 'set ssl:verify-certificate no; set ftp:ssl-force yes; set ftp:ssl-protect-data yes; "
        "set xfer:clobber yes; open -u " +
        user + "," + pass + " ftp://127.0.0.1:" + std::to_string(port) + "; " + what + "' >/dev/null";
    auto t = Clock::now();
    int rc = system(cmd.c_str());
    return rc == 0 ? ms_since(t) : -1e9;
  };
  double get = session("get big.bin -o /dev/null");
  double set_up = session("cls -1 big.bin");
  return get - set_up;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    fprintf(stderr, "usage: %s SERVER_DIR PURE_PORT VS_PORT USER PASS RUNS [PY_PORT]\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  std::string user = argv[4], pass = argv[5];
  int runs = atoi(argv[6]);
  struct Server {
    const char* name;
    int port;
    const char* peer;
  };
  std::vector<Server> servers = {{"pure-ftpd", atoi(argv[2]), "curl"}, {"vsftpd", atoi(argv[3]), "curl"}};
  if (argc > 7) servers.push_back({"pyftpdlib", atoi(argv[7]), "lftp"});

  RecordingEvents events;
  Runtime runtime;
  App app(events, runtime);
  auto shared = std::make_shared<ftp::Ftps>();
  auto& ftps = *shared;
  Dispatcher d(app);
  ftp::register_commands(d, shared);
  GMainContext* ctx = g_main_context_default();

  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  printf("runs: %d (medians), 100 MiB over FTPS on 127.0.0.1; load average %.2f %.2f %.2f\n", runs, load[0], load[1],
         load[2]);
  for (const auto& s : servers) {
    ftp::Params p{"bench", "Bench", "127.0.0.1", uint16_t(s.port), user, pass, ftp::TlsMode::SansVerif};
    uint32_t n = ftps.insert(std::make_shared<ftp::FtpConn>(p, ftp::open_stream(p)));
    // The command as the interface calls it: decoded, run on the runtime,
    // answered on the main thread.
    auto command = [&]() {
      bool done = false;
      size_t size = 0;
      d.dispatch(Invocation{"ftp_read_bytes", Json{{"conn", n}, {"path", "/big.bin"}}}, [&](Answer a) {
        if (a.kind == Answer::Kind::Bytes) size = a.text.size();
        if (a.kind == Answer::Kind::File) size = a.size;
        done = true;
      });
      while (!done) g_main_context_iteration(ctx, TRUE);
      return size;
    };
    // Warm-up: the file in the page cache, both clients' code paths loaded.
    bool by_lftp = std::string(s.peer) == "lftp";
    auto peer_ms = [&] { return by_lftp ? lftp_ms(s.port, user, pass) : curl_ms(s.port, user, pass); };
    command();
    peer_ms();
    std::vector<double> ours, theirs;
    for (int i = 0; i < runs; ++i) {
      auto t = Clock::now();
      size_t got = command();
      ours.push_back(ms_since(t));
      if (got != 104857600) {
        fprintf(stderr, "%s: ftp_read_bytes gave %zu bytes\n", s.name, got);
        return 1;
      }
      double c = peer_ms();
      if (c < 0) {
        fprintf(stderr, "%s: %s failed\n", s.name, s.peer);
        return 1;
      }
      theirs.push_back(c);
    }
    double v = median(ours), c = median(theirs);
    printf("%-10s ftp_read_bytes %8.1f ms (%5.0f MB/s)   %s %8.1f ms (%5.0f MB/s)   throughput ratio %.2fx\n", s.name,
           v, 104.8576 / (v / 1000), s.peer, c, 104.8576 / (c / 1000), c / v);
  }
  return 0;
}
