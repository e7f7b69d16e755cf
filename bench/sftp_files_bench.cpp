// SFTP listing of a 10,000-entry folder and whole-file read of 100 MiB (the
// viewers' byte read), against OpenSSH's `sftp -b` on the same private server.
// OpenSSH's figures have its connection set-up (an empty batch) subtracted.
//   sftp_files_bench SERVER_DIR PORT USER RUNS
// SERVER_DIR holds the server made by tests/fixtures/sshd.sh (client_ed25519).
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common.hpp"
#include "core/app.hpp"
#include "core/error.hpp"
#include "core/events.hpp"
#include "core/runtime.hpp"
#include "sftp/files.hpp"
#include "sftp/transfer.hpp"
#include "sftp/wrapper.hpp"

using namespace velmor;
using bench::median;
using Clock = std::chrono::steady_clock;

namespace {

// Elapsed milliseconds since t, read from a steady clock so that a change of the wall clock cannot
// skew a timing.
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Returns system()'s raw status: the batch lambda treats anything but 0 as failure, while the
// set-up commands below ignore it.
int sh(const std::string& cmd) { return system(cmd.c_str()); }

}  // namespace

int main(int argc, char** argv) {
  // Exit code 2 marks a usage error, kept apart from 1, which means a failed or wrong run.
  if (argc < 5) {
    fprintf(stderr, "usage: %s SERVER_DIR PORT USER RUNS\n", argv[0]);
    return 2;
  }
  // With SIGPIPE ignored, writing to a closed socket or pipe returns an error instead of ending
  // the process.
  signal(SIGPIPE, SIG_IGN);
  std::string dir = argv[1], user = argv[3];
  // atoi gives 0 for a non-numeric argument; RUNS of 0 skips the timing loop, and the result check
  // below then fails with 0 entries.
  int port = atoi(argv[2]), runs = atoi(argv[4]);
  std::string key = dir + "/client_ed25519";
  std::string home = dir + "/bench-home", data = dir + "/data";
  bench::private_home(dir);
  // The served data: 10,000 files in one folder, one 100 MiB file.
  sh("mkdir -p '" + data + "/many' && cd '" + data + "/many' && seq -f 'file-%05g.txt' 1 10000 | xargs touch");
  sh("head -c 104857600 /dev/urandom > '" + data + "/big.bin'");
  // The server's user must own the files it serves, and 0755 lets it enter the data folder.
  sh("chown -R " + user + " '" + data + "' && chmod 0755 '" + data + "'");
  bench::write_clients(dir, {bench::sftp_client("bench", port, user, key)});

  RecordingEvents events;
  Runtime runtime;
  App app(events, runtime);
  sftp::Sftps sftps;
  // One Velmor connection, opened before any timing and reused by every run through its handle n,
  // so set-up never counts on Velmor's side.
  uint32_t n = sftp::connect(app, sftps, "bench", std::nullopt).conn;

  // -F /dev/null ignores any user configuration, BatchMode forbids prompts, and accept-new with a
  // private known-hosts file learns the server key on first contact; output goes to /dev/null so
  // printing costs nothing.
  std::string sftp_cmd =
      "sftp -q -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=accept-new -o "
      "UserKnownHostsFile='" +
      home + "/ssh_known_hosts' -i '" + key + "' -P " + std::to_string(port) + " -b '" + home + "/batch' " + user +
      "@127.0.0.1 >/dev/null";
  // The temporary ofstream is closed at the end of its statement, so the batch file is complete
  // before sftp starts; the time covers the whole sftp process, connection included.
  auto batch = [&](const std::string& cmds) {
    std::ofstream(home + "/batch") << cmds;
    auto t = Clock::now();
    if (sh(sftp_cmd) != 0) {
      fprintf(stderr, "sftp failed: %s\n", cmds.c_str());
      exit(1);
    }
    return ms_since(t);
  };
  // Warm-up: host key learnt, files in the page cache.
  batch("pwd\n");
  batch("get " + data + "/big.bin /dev/null\n");
  (void)sftp::bytes(app, sftps, n, data + "/big.bin");

  std::vector<double> list_ms, read_ms, ssh_empty, ssh_list, ssh_read;
  size_t entries = 0, got = 0;
  // Velmor and OpenSSH take turns within each run so that both meet the same machine load.
  for (int i = 0; i < runs; ++i) {
    auto t = Clock::now();
    // Only the last run's counts survive the loop, and only they are checked.
    entries = sftp::sftp_list(app, sftps, n, data + "/many").size();
    list_ms.push_back(ms_since(t));
    t = Clock::now();
    got = sftp::sftp_read_bytes(app, sftps, n, data + "/big.bin").size;
    read_ms.push_back(ms_since(t));
    // An empty batch times OpenSSH's connection set-up alone; its median is subtracted below.
    ssh_empty.push_back(batch("pwd\n"));
    ssh_list.push_back(batch("ls -l " + data + "/many\n"));
    ssh_read.push_back(batch("get " + data + "/big.bin /dev/null\n"));
  }
  if (entries != 10000 || got != 104857600) {
    fprintf(stderr, "wrong results: %zu entries, %zu bytes\n", entries, got);
    return 1;
  }
  double base = median(ssh_empty);
  double l = median(list_ms), r = median(read_ms);
  // Clamped to at least 1 ms so that a batch no slower than its set-up gives no zero or negative
  // divisor: a list median of 40 ms with a 45 ms base gives 1.
  double sl = std::max(1.0, median(ssh_list) - base), sr = std::max(1.0, median(ssh_read) - base);
  printf("runs: %d (medians; OpenSSH sftp minus its %.1f ms connection set-up)\n", runs, base);
  printf("sftp_list, 10,000 entries:        velmor %8.1f ms   sftp ls -l %8.1f ms   ratio %.2f\n", l, sl, l / sl);
  printf("sftp_read_bytes, 100 MiB:         velmor %8.1f ms   sftp get   %8.1f ms   ratio %.2f\n", r, sr, r / sr);
  // 100 MiB is 104.8576 decimal MB, so 500 ms gives 209.7 MB/s.
  printf("  throughput: velmor %.0f MB/s, sftp %.0f MB/s\n", 104.8576 / (r / 1000), 104.8576 / (sr / 1000));

  // A request and its answer (a stat) on the connection while it downloads 1 GiB.
  sh("truncate -s 1073741824 '" + data + "/huge.bin' && chown " + user + " '" + data + "/huge.bin'");
  std::vector<double> lat;
  std::atomic<bool> done{false};
  std::string failure;
  // The download runs on its own thread; failure is only read after the join, which makes the
  // thread's write visible.
  std::thread dl([&] {
    try {
      copie::Prog prog;
      sftp::download(app, sftps, n, data + "/huge.bin", home + "/huge.down", prog);
    } catch (const Error& e) {
      failure = e.text();
    }
    // Set after the catch, so a failed download also ends the stat loop.
    done = true;
  });
  auto t_dl = Clock::now();
  // If the download ends before the first check, lat stays empty and the run fails below.
  while (!done) {
    auto t = Clock::now();
    (void)sftp::info(app, sftps, n, data + "/big.bin");
    lat.push_back(ms_since(t));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  dl.join();
  double dl_ms = ms_since(t_dl);
  sh("rm -f '" + home + "/huge.down' '" + data + "/huge.bin'");
  if (!failure.empty() || lat.empty()) {
    fprintf(stderr, "download failed: %s\n", failure.c_str());
    return 1;
  }
  // Sorted so that indices give percentiles: with 200 samples, p50 is lat[100] and p99 is
  // lat[198].
  std::sort(lat.begin(), lat.end());
  printf("stat during a 1 GiB download (%.0f MB/s): %zu requests, p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
         1073.741824 / (dl_ms / 1000), lat.size(), lat[lat.size() / 2], lat[lat.size() * 99 / 100], lat.back());
  return 0;
}
