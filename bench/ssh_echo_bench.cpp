// Native side of an SSH terminal alone: keystroke echo latency (write until
// the "ssh-data" event that carries the echo), idle and while a download of
// 1 GiB by SFTP to a local file, then an upload of 1 GiB, runs on the same
// connection; the transfers' rates with no terminal open and with the
// keystrokes. PORT may be a delay proxy's in front of the server (then a
// smaller SIZE_MB keeps the run short).
//   ssh_echo_bench SERVER_DIR PORT USER [SAMPLES] [SIZE_MB]
// SERVER_DIR holds the server made by tests/fixtures/sshd.sh (client_ed25519).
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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clients/clients.hpp"
#include "common.hpp"
#include "core/app.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "sftp/transfer.hpp"
#include "sftp/wrapper.hpp"
#include "sshterm/sshterm.hpp"

using namespace velmor;
using bench::die;
using bench::percentile;
using Clock = std::chrono::steady_clock;

namespace {

// Collects the terminal's output; the latency loop waits for a byte in it.
struct Output : Events {
  std::mutex m;
  std::condition_variable cv;
  std::string got;
  bool exited = false;
  bool emit(std::string_view, Json) override { return true; }
  bool emit_stream(std::string_view, std::string_view name, std::string) override {
    std::lock_guard<std::mutex> l(m);
    if (name == "ssh-exit") exited = true;
    cv.notify_all();
    return true;
  }
  // The terminal's reader thread is done with us.
  void wait_exit() {
    std::unique_lock<std::mutex> l(m);
    cv.wait_for(l, std::chrono::seconds(10), [&] { return exited; });
  }
  bool emit_bytes(std::string_view, std::string_view name, uint32_t, std::string_view bytes) override {
    if (name != "ssh-data") return true;
    std::lock_guard<std::mutex> l(m);
    got.append(bytes);
    cv.notify_all();
    return true;
  }
  // Waits until the output holds `what`, then forgets it all.
  bool wait_for(const std::string& what, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> l(m);
    bool ok = cv.wait_for(l, limit, [&] { return got.find(what) != std::string::npos; });
    got.clear();
    return ok;
  }
  void clear() {
    std::lock_guard<std::mutex> l(m);
    got.clear();
  }
};

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s SERVER_DIR PORT USER [SAMPLES]\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const std::string dir = argv[1], user = argv[3];
  const int port = atoi(argv[2]);
  const size_t samples = argc > 4 ? size_t(atoi(argv[4])) : 400;
  const uint64_t size = (argc > 5 ? uint64_t(atoll(argv[5])) : 1024) << 20;
  const std::string work = dir + "/work";
  bench::private_home(dir, work);
  bench::write_clients(dir, {bench::sftp_client("lo", port, user, dir + "/client_ed25519")});
  // Holes: the server reads them as fast as a cached file.
  const std::string big = work + "/big.bin", copy = work + "/copy.bin", sent = work + "/sent.bin";
  if (truncate(big.c_str(), 0) != 0 && system(("touch '" + big + "'").c_str()) != 0) die("cannot create " + big);
  if (truncate(big.c_str(), off_t(size)) != 0) die("cannot size " + big);
  chmod(big.c_str(), 0644);
  const double total_mb = double(size) / 1e6;
  const std::string mib = std::to_string(size >> 20) + " MiB";

  Output out;
  Runtime runtime;
  App app(out, runtime);
  sftp::Sftps sftps;
  sshterm::SshTerms terms;
  try {
    uint32_t conn = sftp::connect(app, sftps, "lo", std::nullopt).conn;
    std::atomic<bool> running{false};
    // One transfer of the whole file; its rate in MB/s.
    auto transfer = [&](bool up) {
      auto t0 = Clock::now();
      copie::Prog prog;
      if (up) sftp::upload(app, sftps, conn, big, sent, prog);
      else sftp::download(app, sftps, conn, big, copy, prog);
      unlink((up ? sent : copy).c_str());
      running = false;
      return total_mb / (ms_since(t0) / 1000);
    };
    auto download = [&] { return transfer(false); };
    auto upload = [&] { return transfer(true); };
    (void)download();  // both sides warm
    double bare = download();
    double bare_up = upload();
    uint32_t id = sshterm::open(app, terms, sftps, conn, 80, 24, std::nullopt);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    sshterm::write(terms, id, "exec cat\r");
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    out.clear();

    auto echo = [&](bool busy) {
      std::vector<double> v;
      for (size_t i = 0; i < samples; ++i) {
        if (busy && !running) break;
        auto t0 = Clock::now();
        sshterm::write(terms, id, "x");
        if (!out.wait_for("x", std::chrono::seconds(10))) die("no echo within 10 s");
        v.push_back(ms_since(t0));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return v;
    };
    auto line = [](const char* name, const std::vector<double>& v) {
      printf("keystroke echo, %s: n=%zu p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", name, v.size(), percentile(v, 0.5),
             percentile(v, 0.99), v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()));
    };

    running = true;
    double alone = download();
    std::vector<double> idle = echo(false);
    running = true;
    double rate = 0;
    std::thread dl([&] { rate = download(); });
    std::vector<double> busy = echo(true);
    dl.join();
    running = true;
    double up_rate = 0;
    std::thread ul([&] { up_rate = upload(); });
    std::vector<double> busy_up = echo(true);
    ul.join();
    line("SSH terminal, idle", idle);
    line(("SSH terminal, while a " + mib + " SFTP download runs on the same connection").c_str(), busy);
    printf(
        "  download of %s, no terminal: %.1f MB/s; a terminal open: %.1f MB/s (ratio %.2f); with the keystrokes: "
        "%.1f MB/s (ratio %.2f)\n",
        mib.c_str(), bare, alone, alone / bare, rate, rate / bare);
    line(("SSH terminal, while a " + mib + " SFTP upload runs on the same connection").c_str(), busy_up);
    printf("  upload of %s, no terminal: %.1f MB/s; with the keystrokes: %.1f MB/s (ratio %.2f)\n", mib.c_str(),
           bare_up, up_rate, up_rate / bare_up);
    sshterm::close(terms, id);
    out.wait_exit();
    sftp::disconnect(sftps, conn);
  } catch (const Error& e) {
    die(e.text());
  }
  return 0;
}
