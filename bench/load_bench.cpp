// Load held at once, each against the same work done alone in the same run:
//  - the MCP server under 100 concurrent HTTP clients calling a mix of tools
//    over loopback SFTP, against 1 client;
//  - 20 local terminals printing at full speed with a keystroke echoed in
//    each every 100 ms, against 1 terminal printing and 1 idle;
//  - 10 transfers at once (SFTP and FTPS, up and down, mixed sizes), every
//    file's hash checked, against the same 10 one after the other.
//   load_bench SSHD_DIR SSH_PORT SSH_USER FTP_DIR PURE_PORT FTP_USER FTP_PASS [CLIENTS] [TERMINALS]
#include <glib.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/events.hpp"
#include "core/runtime.hpp"
#include "ftp/conn.hpp"
#include "mcp/server.hpp"
#include "mcp/tools.hpp"
#include "place/place.hpp"
#include "pty/pty.hpp"
#include "sftp/wrapper.hpp"
#include "transfert/commands.hpp"

using namespace velmor;
using Clock = std::chrono::steady_clock;

namespace {

// Elapsed time since t in fractional milliseconds, taken from the steady clock so changes to the
// wall clock cannot skew a measurement.
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Nearest-rank percentile over a sorted copy of v: p is a fraction and the index is p times the
// size, clamped to the last element, so p = 1.0 gives the maximum. For example, 10 samples at p =
// 0.99 pick index 9, and at p = 0.5 pick index 5. An empty vector yields 0.
double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// Runs cmd through the shell and returns system's raw status; every caller in this file ignores
// it.
int sh(const std::string& cmd) { return system(cmd.c_str()); }

// Hex SHA-256 of a file's bytes, read in 1 MiB chunks. A file that cannot be opened gives the
// string "missing" instead of a hash.
std::string sha256_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "missing";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  // The last read is short or empty and clears the stream, but gcount still holds how many bytes
  // it got, so the final partial chunk is hashed too.
  while (in) {
    in.read(buf.data(), std::streamsize(buf.size()));
    EVP_DigestUpdate(ctx, buf.data(), size_t(in.gcount()));
  }
  unsigned char md[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  char b[3];
  // Two lowercase hex digits per digest byte; b holds the two digits plus the terminator.
  for (unsigned i = 0; i < len; ++i) std::snprintf(b, sizeof b, "%02x", md[i]), hex += b;
  return hex;
}

// The events of terminals and transfers: echo markers found in terminal
// output ("~seq~", never in the flood), output acknowledged at once as a tab
// that draws instantly would, and the final state of each transfer.
struct Sink : Events {
  // Guards every container below. The benchmark threads reset and read them under this lock while
  // events keep arriving.
  std::mutex m;
  // When set, every pty-data event is acknowledged to this table; null outside the terminal
  // rounds.
  pty::Ptys* ptys = nullptr;
  std::map<uint32_t, std::string> partial;                              // a marker cut between two events
  std::map<uint32_t, uint64_t> bytes;                                   // terminal output
  std::map<uint64_t, Clock::time_point> sent;                           // marker → when it was typed
  std::vector<double> echo;                                             // ms
  std::map<uint32_t, std::pair<std::string, Clock::time_point>> ended;  // transfer → state, when

  // "pty-data" is base64-decoded, counted per terminal and scanned for echo markers. "transfert"
  // records the terminal state of a transfer. Every event returns true.
  bool emit(std::string_view name, Json payload) override {
    if (name == "pty-data") {
      uint32_t id = payload["id"];
      gsize n = 0;
      guchar* raw = g_base64_decode(payload["data"].get<std::string>().c_str(), &n);
      std::string data(reinterpret_cast<char*>(raw), n);
      g_free(raw);
      auto now = Clock::now();
      {
        std::lock_guard<std::mutex> l(m);
        bytes[id] += n;
        // Scanner state per terminal: empty outside a marker, otherwise "~" plus the digits seen
        // so far, so a marker split across two events resumes where it stopped.
        std::string& p = partial[id];
        for (char ch : data) {
          if (p.empty()) {
            if (ch == '~') p = "~";
            continue;
          }
          if (ch >= '0' && ch <= '9') {
            p += ch;
            // Caps a candidate at 20 characters including the tilde, so a long run of digits in
            // the output is dropped instead of reaching stoull.
            if (p.size() > 20) p.clear();
            continue;
          }
          // A closing tilde after at least one digit completes "~seq~". Its latency is now minus
          // the time it was typed, and erasing the entry makes a repeated echo count once.
          if (ch == '~' && p.size() > 1) {
            auto it = sent.find(std::stoull(p.substr(1)));
            if (it != sent.end()) {
              echo.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
              sent.erase(it);
            }
          }
          // Any other character ends the candidate, and a tilde starts a new one at once, so
          // "~12~34~" yields both 12 and 34.
          p = ch == '~' ? "~" : "";
        }
      }
      // Acknowledges the n bytes right after counting them, outside the lock.
      if (ptys) pty::ack(*ptys, id, n);
      return true;
    }
    if (name == "transfert") {
      std::string s = payload["state"];
      // Only these three states are recorded, each with the time it arrived; xfer_round measures a
      // job's duration against it.
      if (s == "fini" || s == "erreur" || s == "annule") {
        std::lock_guard<std::mutex> l(m);
        ended[payload["id"].get<uint32_t>()] = {s, Clock::now()};
      }
    }
    return true;
  }
};

// ---- MCP

struct McpFigures {
  // Round-trip times in ms, with every client's calls merged.
  std::vector<double> lat;
  int failures = 0;
};

// Creates clients threads, each with its own keep-alive HTTP client, and holds them at a gate
// until all exist. Each then POSTs calls JSON-RPC tools/call requests to /mcp, rotating through
// five kinds of call. Returns the merged latencies and the failure count.
McpFigures mcp_round(uint16_t port, const std::string& token, int clients, int calls) {
  // One latency vector per client, so threads push without locking; the vectors are merged after
  // join.
  std::vector<std::vector<double>> per(static_cast<size_t>(clients));
  std::atomic<int> failures{0};
  std::mutex gate_m;
  std::condition_variable gate;
  bool go = false;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      httplib::Client http("127.0.0.1", port);
      http.set_keep_alive(true);
      http.set_read_timeout(120, 0);
      httplib::Headers h = {{"Authorization", "Bearer " + token}};
      {
        std::unique_lock<std::mutex> l(gate_m);
        // Every thread blocks here until go is set, so the timed calls start together rather than
        // as each thread is created.
        gate.wait(l, [&] { return go; });
      }
      for (int i = 0; i < calls; ++i) {
        Json args;
        std::string tool;
        // (c + i) % 5 staggers the rotation, so clients make different calls at the same moment;
        // for example, client 3's first call takes case 3, a lire with "debut" 3.
        switch ((c + i) % 5) {
          case 0: tool = "lister", args = Json::object(); break;
          // Picks one of the 40 files f0..f39 that main creates under the data directory.
          case 1: tool = "lire", args = {{"chemin", "f" + std::to_string((c + i) % 40) + ".txt"}}; break;
          case 2:
            // Each client writes only its own w/cN.txt, so concurrent ecrire calls never share a
            // path.
            tool = "ecrire",
            args = {{"chemin", "w/c" + std::to_string(c) + ".txt"}, {"contenu", "écrit " + std::to_string(i)}};
            break;
          case 3:
            tool = "lire", args = {{"chemin", "f" + std::to_string((c * 7 + i) % 40) + ".txt"}, {"debut", 3}};
            break;
          default: tool = "chercher", args = {{"motif", "ligne 3" + std::to_string(c % 10)}, {"chemin", "docs"}}; break;
        }
        Json body = {{"jsonrpc", "2.0"},
                     {"id", i + 1},
                     {"method", "tools/call"},
                     {"params", {{"name", tool}, {"arguments", args}}}};
        auto t = Clock::now();
        auto r = http.Post("/mcp", h, body.dump(), "application/json");
        // Latency is recorded even when the call fails, so failures still weigh on the
        // percentiles.
        per[size_t(c)].push_back(ms_since(t));
        // A call fails on no response, a status other than 200, or a result flagged isError. The
        // post-increment yields 0, 1 and 2 for the first three failures, so only those are
        // printed.
        if (!r || r->status != 200 || r->body.find("\"isError\":true") != std::string::npos) {
          if (failures++ < 3) fprintf(stderr, "  %s failed: %s\n", tool.c_str(), r ? r->body.c_str() : "no answer");
        }
      }
    });
  {
    std::lock_guard<std::mutex> l(gate_m);
    go = true;
  }
  // go is set under the lock before notifying, so no thread waiting on the predicate can miss the
  // release.
  gate.notify_all();
  for (auto& th : threads) th.join();
  McpFigures f;
  for (auto& v : per) f.lat.insert(f.lat.end(), v.begin(), v.end());
  f.failures = failures;
  return f;
}

// ---- terminals

struct PtyFigures {
  // Output rate in MiB per second over the typing period plus the grace wait.
  double mb_s = 0;
  // Echo latencies in ms, padded after the run for markers never seen.
  std::vector<double> echo;
  size_t typed = 0;
};

// Spawns terminals copies of sh running cat, with yes flooding the same terminal when flood is
// set. Types numbered markers round-robin for the given seconds, then reads throughput and echo
// latency from the sink and kills the terminals.
PtyFigures pty_round(App& app, Sink& sink, pty::Ptys& ptys, int terminals, bool flood, double seconds) {
  // Static so marker numbers keep growing across rounds; a late echo from an earlier round carries
  // a lower number and cannot match a marker of this one.
  static uint64_t seq = 0;
  std::vector<uint32_t> ids;
  pty::SpawnArgs a;
  a.program = "sh";
  // cat echoes each typed line. With flood, yes writes to the same terminal in the background, so
  // markers come back mixed into its output.
  a.args = std::vector<std::string>{
      "-c",
      flood ? "yes 'load 0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ' & exec cat" : "exec cat"};
  {
    // Clears this round's counters; ended and partial are left as they are.
    std::lock_guard<std::mutex> l(sink.m);
    sink.bytes.clear();
    sink.echo.clear();
    sink.sent.clear();
  }
  for (int i = 0; i < terminals; ++i) ids.push_back(pty::spawn(app, ptys, a));
  // Bytes printed during these 300 ms go into the baseline and are subtracted, so startup output
  // is left out of the rate.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  uint64_t before = 0;
  {
    std::lock_guard<std::mutex> l(sink.m);
    for (auto& [id, n] : sink.bytes) before += n;
  }
  auto t0 = Clock::now();
  size_t typed = 0;
  // Every terminal gets a keystroke every 100 ms, spread over the interval.
  auto step = std::chrono::microseconds(100000 / terminals);
  // The deadline advances by step rather than from now, so late wakeups do not stretch the
  // schedule. With 20 terminals step is 5000 µs, giving each terminal one marker every 100 ms.
  for (auto next = Clock::now(); ms_since(t0) < seconds * 1000; next += step) {
    std::this_thread::sleep_until(next);
    // Marker k goes to terminal k mod the terminal count.
    uint32_t id = ids[typed % ids.size()];
    uint64_t s = ++seq;
    {
      std::lock_guard<std::mutex> l(sink.m);
      // The send time is stored before the write, so the echo can never be scanned before its
      // entry exists.
      sink.sent[s] = Clock::now();
    }
    pty::write(ptys, id, "~" + std::to_string(s) + "~\n");
    ++typed;
  }
  // Grace period for the last echoes to come back.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  PtyFigures f;
  {
    std::lock_guard<std::mutex> l(sink.m);
    uint64_t after = 0;
    for (auto& [id, n] : sink.bytes) after += n;
    // Rate over the time since t0, including the 500 ms grace; for example, 600 MiB over 6.5 s
    // gives about 92 MiB/s.
    f.mb_s = double(after - before) / 1048576.0 / (ms_since(t0) / 1000.0);
    f.echo = sink.echo;
    f.typed = typed;
    // Keystrokes never echoed count as the whole run.
    for (size_t i = f.echo.size(); i < typed; ++i) f.echo.push_back(ms_since(t0));
  }
  // Killed, then given 300 ms to wind down before the next round spawns.
  for (uint32_t id : ids) pty::kill(ptys, id);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return f;
}

// ---- transfers

struct Job {
  std::string protocol;
  // Id in the SFTP or FTP connection table, chosen by protocol.
  uint32_t conn;
  bool upload;
  // source and target_dir are the paths given to transfert::start; dest_disk and source_disk are
  // the two on-disk copies whose hashes are compared.
  std::string source, target_dir, dest_disk, source_disk;
};

// Runs the jobs (all at once, or one after the other) and returns the wall
// time, the slowest job and how many arrived intact.
struct XferFigures {
  double wall_ms = 0, slowest_ms = 0;
  int intact = 0, failed = 0;
};

// Deletes the previous round's destination files, reapplies ownership, then starts each job. When
// together is false, each job is waited for before the next one starts. Per-job time runs from its
// own start to its end event.
XferFigures xfer_round(App& app, Sink& sink, transfert::Transfers& t, std::shared_ptr<sftp::Sftps> sftps,
                       std::shared_ptr<ftp::Ftps> ftps, const std::vector<Job>& jobs, bool together,
                       const std::function<void()>& own) {
  XferFigures f;
  // With the old copies gone, a job that writes nothing leaves no file and fails the hash
  // comparison.
  for (const Job& j : jobs) sh("rm -f '" + j.dest_disk + "'");
  // Ownership is reapplied after the deletions and before any job starts.
  own();
  auto t0 = Clock::now();
  std::vector<std::pair<uint32_t, Clock::time_point>> started;
  // Polls every 2 ms until the sink holds an end state for id and the transfer table no longer
  // lists it as running.
  auto wait = [&](uint32_t id) {
    for (;;) {
      {
        std::lock_guard<std::mutex> l(sink.m);
        if (sink.ended.count(id) && !t.running.find(id)) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  for (const Job& j : jobs) {
    uint32_t id = transfert::start(app, t, sftps, ftps, j.protocol, j.conn, j.upload, {{j.source, false}}, j.target_dir,
                                   "Charge");
    started.push_back({id, Clock::now()});
    if (!together) wait(id);
  }
  // In the one-after-the-other mode every job was already waited for, so these waits return at
  // once.
  for (auto& [id, at] : started) {
    wait(id);
    std::lock_guard<std::mutex> l(sink.m);
    f.slowest_ms =
        std::max(f.slowest_ms, std::chrono::duration<double, std::milli>(sink.ended[id].second - at).count());
    // Any end state other than fini counts as failed.
    if (sink.ended[id].first != "fini") ++f.failed;
  }
  f.wall_ms = ms_since(t0);
  // Intact is judged from the file contents alone, independently of the reported state.
  for (const Job& j : jobs)
    if (sha256_of(j.dest_disk) == sha256_of(j.source_disk)) ++f.intact;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  // Seven positional arguments are required; CLIENTS defaults to 100 and TERMINALS to 20.
  if (argc < 8) {
    fprintf(stderr, "usage: %s SSHD_DIR SSH_PORT SSH_USER FTP_DIR PURE_PORT FTP_USER FTP_PASS [CLIENTS] [TERMINALS]\n",
            argv[0]);
    return 2;
  }
  // A peer closing a socket or pipe mid-write then gives an error return instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);
  std::string dir = argv[1], user = argv[3], ftp_dir = argv[4], ftp_user = argv[6], ftp_pass = argv[7];
  int port = atoi(argv[2]), pure = atoi(argv[5]);
  int clients = argc > 8 ? atoi(argv[8]) : 100;
  int terminals = argc > 9 ? atoi(argv[9]) : 20;
  // Everything lives under SSHD_DIR and is wiped and recreated on each run.
  std::string home = dir + "/bench-home", config = dir + "/bench-config", data = dir + "/data";
  sh("rm -rf '" + home + "' '" + config + "' '" + data + "'; mkdir -p '" + home + "' '" + config +
     "/ch.tolvrik.velmor' '" + data + "/docs' '" + data + "/w' '" + data + "/xfer'");
  // 40 files of 60 lines and 40 files of 200 lines under docs, each line "ligne N"; lire and
  // chercher work on these.
  for (int i = 0; i < 40; ++i)
    sh("seq 1 60 | sed 's/^/ligne /' > '" + data + "/f" + std::to_string(i) +
       ".txt'; seq 1 200 | sed 's/^/ligne /' > '" + data + "/docs/d" + std::to_string(i) + ".txt'");
  // Owned by the SSH user so writes through SFTP succeed; 0755 lets the tree be traversed.
  sh("chown -R " + user + " '" + data + "' && chmod 0755 '" + dir + "' '" + data + "'");
  // Points HOME and the XDG config and cache directories into the benchmark tree, where
  // clients.json is written below.
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
  // No SSH agent from the caller's session is visible to the process.
  unsetenv("SSH_AUTH_SOCK");
  // One saved client on loopback with the id "bench", the id passed to sftp::connect and to the
  // session below.
  Json client = {{"id", "bench"},      {"name", "Bench"},     {"group", ""},
                 {"protocol", "sftp"}, {"host", "127.0.0.1"}, {"port", port},
                 {"user", user},       {"path", ""},          {"key_file", dir + "/client_ed25519"},
                 {"local_path", ""},   {"source", ""},        {"ftp_tls", ""}};
  std::ofstream(config + "/ch.tolvrik.velmor/clients.json") << Json::array({client}).dump();

  Sink sink;
  Runtime runtime;
  App app(sink, runtime);
  std::string load;
  {
    // First line of /proc/loadavg, printed so the machine's background load can be read next to
    // the figures.
    std::ifstream in("/proc/loadavg");
    std::getline(in, load);
  }
  printf("load average at start: %s\n", load.c_str());

  // ---- MCP
  auto state = std::make_shared<mcp::Mcp>(std::make_shared<sftp::Sftps>(), std::make_shared<ftp::Ftps>());
  // This one SFTP connection serves both the MCP tools and the SFTP transfers, since sftps is
  // reused later.
  uint32_t n = sftp::connect(app, *state->sftps, "bench", std::nullopt).conn;
  mcp::Server server(app, state);
  // start yields an error message when it fails; the benchmark then exits with status 1.
  if (auto e = server.start()) {
    fprintf(stderr, "server: %s\n", e->c_str());
    return 1;
  }
  std::string token = mcp::new_token();
  // Binds the token to the data directory and connection n.
  state->add_session(token, {data, "bench", place::Target::sftp(n)});
  const int calls = 10;
  // 50 calls from client 0 run through all five cases ten times, the same mix that clients × 10
  // calls spread over the load round.
  McpFigures one = mcp_round(server.port(), token, 1, calls * 5);
  McpFigures many = mcp_round(server.port(), token, clients, calls);
  printf("\nMCP server, a mix of lister/lire/ecrire/chercher over loopback SFTP\n");
  printf("  %3d client          %5zu calls  failed %d  p50 %8.2f ms  p99 %8.2f ms  slowest %8.2f ms\n", 1,
         one.lat.size(), one.failures, pct(one.lat, 0.5), pct(one.lat, 0.99), pct(one.lat, 1.0));
  printf("  %3d clients at once %5zu calls  failed %d  p50 %8.2f ms  p99 %8.2f ms  slowest %8.2f ms\n", clients,
         many.lat.size(), many.failures, pct(many.lat, 0.5), pct(many.lat, 0.99), pct(many.lat, 1.0));
  // Tail under load against the median alone; for example, a p99 of 40 ms over a p50 of 4 ms
  // prints 10.0x.
  printf("  p99 with %d clients / p50 with 1: %.1fx\n", clients, pct(many.lat, 0.99) / pct(one.lat, 0.5));
  fflush(stdout);

  // ---- terminals
  pty::Ptys ptys;
  // Set before any spawn, so output is acknowledged from the first byte.
  sink.ptys = &ptys;
  // No flood: the echo latency of an otherwise quiet terminal.
  PtyFigures idle = pty_round(app, sink, ptys, 1, false, 3);
  PtyFigures single = pty_round(app, sink, ptys, 1, true, 3);
  // The crowded round runs 6 s, twice as long as the single rounds.
  PtyFigures crowd = pty_round(app, sink, ptys, terminals, true, 6);
  printf("\nLocal terminals (native event path, output acknowledged as drawn), keystroke echo\n");
  auto row = [](const char* what, const PtyFigures& f) {
    printf("  %-28s output %8.1f MiB/s  echoes %4zu/%-4zu p50 %7.2f ms  p99 %7.2f ms  slowest %7.2f ms\n", what, f.mb_s,
           std::min(f.typed, f.echo.size()), f.typed, pct(f.echo, 0.5), pct(f.echo, 0.99), pct(f.echo, 1.0));
  };
  row("1 terminal, idle", idle);
  row("1 terminal printing", single);
  row((std::to_string(terminals) + " terminals printing").c_str(), crowd);
  printf("  slowest echo with %d printing / p50 with 1 printing: %.1fx\n", terminals,
         pct(crowd.echo, 1.0) / std::max(0.01, pct(single.echo, 0.5)));
  fflush(stdout);
  // Cleared after the terminal rounds, so later pty-data events are no longer acknowledged.
  sink.ptys = nullptr;

  // ---- transfers
  auto sftps = state->sftps;
  auto ftps = std::make_shared<ftp::Ftps>();
  ftp::Params p{"f", "FTP", "127.0.0.1", uint16_t(pure), ftp_user, ftp_pass, ftp::TlsMode::SansVerif};
  // A second FTP connection table for the transfers; fconn is this connection's id in it.
  uint32_t fconn = ftps->insert(std::make_shared<ftp::FtpConn>(p, ftp::open_stream(p)));
  transfert::Transfers transfers;
  // Sizes in MiB, turned into bytes by << 20; 64 << 20 is 67108864.
  const uint64_t sizes[10] = {1, 64, 4, 32, 16, 2, 48, 8, 24, 12};  // MiB
  std::string local = dir + "/xfer-local", sdisk = data + "/xfer", fdisk = ftp_dir + "/srv/pure/xfer";
  sh("mkdir -p '" + local + "/src' '" + local + "/dst' '" + fdisk + "'");
  std::vector<Job> jobs;
  uint64_t total = 0;
  for (int i = 0; i < 10; ++i) {
    // Even i use SFTP and odd i use FTP. Uploads are i = 0, 1, 4, 5, 8 and 9, downloads i = 2, 3,
    // 6 and 7.
    bool sftp_side = i % 2 == 0, upload = (i / 2) % 2 == 0;
    std::string name = "x" + std::to_string(i) + ".bin";
    std::string rdisk = sftp_side ? sdisk : fdisk;
    // SFTP names the remote directory by its disk path; FTP uses /xfer, while its files on disk
    // live under fdisk.
    std::string rname = sftp_side ? sdisk : "/xfer";
    std::string src = upload ? local + "/src/" + name : rdisk + "/" + name;
    // Random content, so bytes mixed up between files would show in the hash check.
    sh("head -c " + std::to_string(sizes[i] << 20) + " /dev/urandom > '" + src + "'");
    total += sizes[i] << 20;
    if (upload)
      jobs.push_back({sftp_side ? "sftp" : "ftp", sftp_side ? n : fconn, true, src, rname, rdisk + "/" + name, src});
    else
      jobs.push_back({sftp_side ? "sftp" : "ftp", sftp_side ? n : fconn, false, rname + "/" + name, local + "/dst",
                      local + "/dst/" + name, src});
  }
  // Runs before each round, after the deletions: the SFTP tree goes to the SSH user and the FTP
  // tree to uid and gid 65534, with -h changing symlinks themselves.
  auto own = [&] { sh("chown -R " + user + " '" + sdisk + "'; chown -R -h 65534:65534 '" + fdisk + "'"); };
  // Same jobs both times, one after the other first and then all at once.
  XferFigures seq_f = xfer_round(app, sink, transfers, sftps, ftps, jobs, false, own);
  XferFigures par_f = xfer_round(app, sink, transfers, sftps, ftps, jobs, true, own);
  printf("\nTransfers: 5 SFTP + 5 FTPS (pure-ftpd), up and down, 1 to 64 MiB (%.0f MiB in all)\n",
         double(total) / 1048576.0);
  printf("  one after the other  wall %8.0f ms  slowest %8.0f ms  intact %d/10  failed %d\n", seq_f.wall_ms,
         seq_f.slowest_ms, seq_f.intact, seq_f.failed);
  printf("  10 at once           wall %8.0f ms  slowest %8.0f ms  intact %d/10  failed %d\n", par_f.wall_ms,
         par_f.slowest_ms, par_f.intact, par_f.failed);
  printf("  at once / one after the other: %.2fx the wall time\n", par_f.wall_ms / seq_f.wall_ms);
  {
    std::ifstream in("/proc/loadavg");
    std::getline(in, load);
  }
  printf("\nload average at the end: %s\n", load.c_str());
  // Exit status 0 only when all 10 concurrent transfers arrived intact and the many-client MCP
  // round had no failure; the other figures do not affect it.
  return par_f.intact == 10 && many.failures == 0 ? 0 : 1;
}
