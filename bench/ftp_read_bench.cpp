// ftp_read_bytes of a 100 MiB file over FTPS (explicit TLS, protected data
// channel) against curl on the same loopback servers.
//
// Like with like: both sides start from an open, logged-in control
// connection, write into memory, and are timed from the read's first command
// to its last byte ("full"):
//   ours  the command as the interface calls it: dispatched, run on the
//         runtime (SIZE, PASV, data connection, RETR, TLS resumed on the data
//         connection, the bytes into a sealed memory file, 226), answered on
//         the main thread; the answer is held until the clock stops.
//   curl  the later transfers of one curl run, which reuse its control
//         connection (EPSV, data connection, SIZE, RETR, TLS, the bytes, 226):
//         their time_total, the output in a tmpfs file; into /dev/null too,
//         for information.
// Each side also reads a 1-byte file the same way ("setup"). Our "data" is
// full minus setup, run by run. curl's set-up stalls at times (0.2 to 1 s
// between its SIZE and the reply), so its set-up cannot be taken off: its
// own transfer figure (time_total - time_pretransfer: from RETR's reply to
// the end, the data connection's TLS handshake included) stands for its data.
// curl cannot read from pyftpdlib over TLS (it starts the data connection's
// handshake before RETR, which pyftpdlib answers with a reset): there the peer
// is lftp, timed inside one session by `!date` between its commands after a
// listing that logs it in, data being full minus setup as for ours.
// The sides alternate (ours first on even runs); medians and minimums.
//   ftp_read_bench SERVER_DIR PURE_PORT VS_PORT USER PASS RUNS [PY_PORT]
// SERVER_DIR holds the servers made by tests/fixtures/ftp-servers.sh, with
// big.bin (100 MiB) and small.bin (1 byte) in each served folder.
#include <glib.h>
#include <signal.h>
#include <unistd.h>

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

constexpr double kSize = 104857600;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}
double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// One run of one side, in ms; negative when it failed.
struct Run {
  double small = -1;     // the 1-byte read: set-up alone
  double full = -1;      // the 100 MiB read into memory
  double null = -1;      // the 100 MiB read into /dev/null (peers only)
  double own = -1;       // curl's own transfer figure into memory
  double own_null = -1;  // and into /dev/null
};

std::string run_out(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  if (pclose(p) != 0) out.clear();
  return out;
}

// curl, one run: small.bin twice (the first opens the connection), big.bin
// into tmpfs, big.bin into /dev/null, all on one control connection.
Run curl_run(int port, const std::string& user, const std::string& pass, const std::string& shm) {
  std::string url = "ftp://127.0.0.1:" + std::to_string(port) + "/";
  unlink((shm + "/big.bin").c_str());
  std::string cmd = "curl -s -k --ssl-reqd --ftp-pasv -u '" + user + ":" + pass +
                    "' -w '%{time_pretransfer} %{time_total} %{size_download}\\n'"
                    " -o /dev/null " +
                    url + "small.bin -o /dev/null " + url + "small.bin -o " + shm + "/big.bin " + url +
                    "big.bin -o /dev/null " + url + "big.bin";
  std::string out = run_out(cmd);
  Run r;
  double pre[4], total[4], size[4];
  if (sscanf(out.c_str(), "%lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf", &pre[0], &total[0], &size[0], &pre[1],
             &total[1], &size[1], &pre[2], &total[2], &size[2], &pre[3], &total[3], &size[3]) != 12)
    return r;
  if (size[1] != 1 || size[2] != kSize || size[3] != kSize) return r;
  r.small = total[1] * 1000;
  r.full = total[2] * 1000;
  r.null = total[3] * 1000;
  r.own = (total[2] - pre[2]) * 1000;
  r.own_null = (total[3] - pre[3]) * 1000;
  unlink((shm + "/big.bin").c_str());
  return r;
}

// lftp, one run: a listing logs in, then small.bin, big.bin into tmpfs and
// into /dev/null, each between two time stamps (a script: `!` takes the rest
// of its line).
Run lftp_run(int port, const std::string& user, const std::string& pass, const std::string& shm) {
  unlink((shm + "/big.bin").c_str());
  unlink((shm + "/small.bin").c_str());
  std::string script = shm + "/script.lftp";
  FILE* f = fopen(script.c_str(), "w");
  if (!f) return {};
  fprintf(f,
          "set ssl:verify-certificate no\nset ftp:ssl-force yes\nset ftp:ssl-protect-data yes\n"
          "set xfer:clobber yes\nopen -u %s,%s ftp://127.0.0.1:%d\ncls -1 small.bin >/dev/null\n"
          "!date +%%s.%%N\nget small.bin -o %s/small.bin\n!date +%%s.%%N\nget big.bin -o %s/big.bin\n"
          "!date +%%s.%%N\nget big.bin -o /dev/null\n!date +%%s.%%N\n",
          user.c_str(), pass.c_str(), port, shm.c_str(), shm.c_str());
  fclose(f);
  std::string out = run_out("lftp -f " + script);
  unlink(script.c_str());
  Run r;
  double t[4];
  if (sscanf(out.c_str(), "%lf %lf %lf %lf", &t[0], &t[1], &t[2], &t[3]) != 4) return r;
  r.small = (t[1] - t[0]) * 1000;
  r.full = (t[2] - t[1]) * 1000;
  r.null = (t[3] - t[2]) * 1000;
  unlink((shm + "/big.bin").c_str());
  unlink((shm + "/small.bin").c_str());
  return r;
}

std::string figures(const std::vector<double>& v) {
  char buf[128];
  snprintf(buf, sizeof buf, "%7.1f ms %5.0f MB/s (min %7.1f)", median(v), kSize / 1e3 / median(v), minimum(v));
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    fprintf(stderr, "usage: %s SERVER_DIR PURE_PORT VS_PORT USER PASS RUNS [PY_PORT]\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  std::string user = argv[4], pass = argv[5];
  int runs = std::max(1, atoi(argv[6]));
  struct Server {
    const char* name;
    int port;
    const char* peer;
  };
  std::vector<Server> servers = {{"pure-ftpd", atoi(argv[2]), "curl"}, {"vsftpd", atoi(argv[3]), "curl"}};
  if (argc > 7) servers.push_back({"pyftpdlib", atoi(argv[7]), "lftp"});
  char shm_template[] = "/dev/shm/velmor-ftp-bench-XXXXXX";
  if (!mkdtemp(shm_template)) {
    perror("mkdtemp");
    return 1;
  }
  std::string shm = shm_template;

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
  printf("%d runs, 100 MiB over FTPS on 127.0.0.1, sides alternating; median (min); load average %.2f %.2f %.2f\n",
         runs, load[0], load[1], load[2]);
  printf(
      "  full: on an open control connection, first command to last byte, into memory\n"
      "  setup: the same for a 1-byte file; data: full - setup, run by run (curl: its own transfer figure,\n"
      "  time_total - time_pretransfer, from RETR's reply to the end)\n");
  int status = 0;
  for (const auto& s : servers) {
    ftp::Params p{"bench", "Bench", "127.0.0.1", uint16_t(s.port), user, pass, ftp::TlsMode::SansVerif};
    uint32_t n = ftps.insert(std::make_shared<ftp::FtpConn>(p, ftp::open_stream(p)));
    // The answer is kept until the clock stops: the page holds it too, and
    // curl's file stays.
    Answer kept;
    auto command = [&](const char* path) {
      bool done = false;
      size_t size = 0;
      d.dispatch(Invocation{"ftp_read_bytes", Json{{"conn", n}, {"path", path}}}, [&](Answer a) {
        if (a.kind == Answer::Kind::Bytes) size = a.text.size();
        if (a.kind == Answer::Kind::File) size = a.size;
        kept = std::move(a);
        done = true;
      });
      while (!done) g_main_context_iteration(ctx, TRUE);
      return size;
    };
    auto ours_run = [&] {
      Run r;
      auto t = Clock::now();
      size_t a = command("/small.bin");
      r.small = ms_since(t);
      kept = Answer();
      t = Clock::now();
      size_t b = command("/big.bin");
      r.full = ms_since(t);
      kept = Answer();
      if (a != 1 || b != size_t(kSize)) r.full = -1;
      return r;
    };
    bool by_lftp = std::string(s.peer) == "lftp";
    auto peer_run = [&] { return by_lftp ? lftp_run(s.port, user, pass, shm) : curl_run(s.port, user, pass, shm); };
    // Warm-up: both clients' code paths loaded, the server's file read once.
    ours_run();
    peer_run();
    std::vector<double> o_full, o_small, o_data, p_full, p_small, p_data, p_null, p_own, p_own_null;
    for (int i = 0; i < runs; ++i) {
      Run o, q;
      if (i % 2 == 0) {
        o = ours_run();
        q = peer_run();
      } else {
        q = peer_run();
        o = ours_run();
      }
      if (o.full < 0 || q.full < 0) {
        fprintf(stderr, "%s: %s failed\n", s.name, o.full < 0 ? "ftp_read_bytes" : s.peer);
        status = 1;
        break;
      }
      o_full.push_back(o.full);
      o_small.push_back(o.small);
      o_data.push_back(o.full - o.small);
      p_full.push_back(q.full);
      p_small.push_back(q.small);
      p_data.push_back(q.full - q.small);
      p_null.push_back(q.null);
      p_own.push_back(q.own);
      p_own_null.push_back(q.own_null);
    }
    if (o_full.empty()) continue;
    printf("%s\n", s.name);
    printf("  ours  full %s  setup %6.1f ms (min %6.1f)  data %s\n", figures(o_full).c_str(), median(o_small),
           minimum(o_small), figures(o_data).c_str());
    if (by_lftp) {
      printf("  lftp  full %s  setup %6.1f ms (min %6.1f)  data %s\n", figures(p_full).c_str(), median(p_small),
             minimum(p_small), figures(p_data).c_str());
      printf("  lftp  into /dev/null: full %s\n", figures(p_null).c_str());
      printf("  throughput ratio (ours / lftp): full %.2fx (min %.2fx), data %.2fx (min %.2fx)\n",
             median(p_full) / median(o_full), minimum(p_full) / minimum(o_full), median(p_data) / median(o_data),
             minimum(p_data) / minimum(o_data));
    } else {
      // curl's set-up stalls at times (0.2 to 1 s between its SIZE and the
      // answer), so its set-up cannot be taken off its full time: its own
      // transfer figure stands for its data.
      printf("  curl  full %s  setup %6.1f ms (min %6.1f)  own transfer figure %s\n", figures(p_full).c_str(),
             median(p_small), minimum(p_small), figures(p_own).c_str());
      printf("  curl  into /dev/null: full %s  own transfer figure %s\n", figures(p_null).c_str(),
             figures(p_own_null).c_str());
      printf(
          "  throughput ratio (ours / curl): full %.2fx (min %.2fx), data %.2fx (min %.2fx), "
          "data against curl into /dev/null %.2fx (min %.2fx)\n",
          median(p_full) / median(o_full), minimum(p_full) / minimum(o_full), median(p_own) / median(o_data),
          minimum(p_own) / minimum(o_data), median(p_own_null) / median(o_data), minimum(p_own_null) / minimum(o_data));
    }
    fflush(stdout);
  }
  rmdir(shm.c_str());
  return status;
}
