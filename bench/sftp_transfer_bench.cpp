// SFTP transfers: one file up and down by Velmor (connection, copy and
// disconnection) and by OpenSSH's `sftp` in batch mode (the whole process), on
// the same server, user and key; on loopback and through bench/delayproxy.
//   sftp_transfer_bench SERVER_DIR PORT PROXY_PORT USER RUNS SIZE_MIB [PROXY100_PORT]
// (PROXY_PORT adds 20 ms of round trip, PROXY100_PORT 100 ms.)
// SERVER_DIR holds the server made by tests/fixtures/sshd.sh (client_ed25519).
// Every copy is checked against the source's SHA-256. Prints medians in MB/s
// and the ratios Velmor / OpenSSH. Velmor's downloads reach the disk (fsync)
// before they count as done, OpenSSH's `get` does not: downloads also print
// OpenSSH's `get -f`, which does. Ciphers are each client's own choice
// (Velmor AES-GCM, OpenSSH ChaCha20-Poly1305). Also printed: each side's
// quickest run, and the CPU seconds of each side's client and of the server's
// processes for its connection (a client that makes the server work harder
// per byte is slower on a busy machine).
#include <openssl/evp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clients/clients.hpp"
#include "common.hpp"
#include "core/app.hpp"
#include "core/error.hpp"
#include "core/events.hpp"
#include "core/runtime.hpp"
#include "sftp/transfer.hpp"
#include "sftp/wrapper.hpp"

using namespace velmor;
using bench::die;
using bench::median;
using Clock = std::chrono::steady_clock;

namespace {

// CPU seconds of the server's connection processes during a run: sampled
// every few milliseconds down the listener's process tree (a finished one
// counts with its last sample), since a closed session is reaped too late to
// be counted by its parent.
class ServerCpu {
 public:
  explicit ServerCpu(const std::string& dir) {
    std::ifstream(dir + "/sshd.pid") >> listener_;
    th_ = std::thread([this] {
      while (!stop_) {
        sample(listener_, 0);
        usleep(2000);
      }
      sample(listener_, 0);
      timespec t;
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
      own_ = double(t.tv_sec) + double(t.tv_nsec) / 1e9;
    });
  }
  // This sampler's own CPU seconds (counted in our process's).
  double own() const { return own_; }
  double stop() {
    stop_ = true;
    th_.join();
    double total = 0;
    for (auto& [pid, ticks] : last_) total += double(ticks);
    return total / double(sysconf(_SC_CLK_TCK));
  }

 private:
  void sample(long pid, int depth) {
    std::ifstream kids("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (long kid; kids >> kid;) {
      std::ifstream st("/proc/" + std::to_string(kid) + "/stat");
      std::string line;
      std::getline(st, line);
      size_t at = line.rfind(')');
      if (at != std::string::npos) {
        std::istringstream rest(line.substr(at + 2));
        std::string f;
        long long ticks = 0;
        // utime and stime: fields 14 and 15, counted from the state (3).
        for (int i = 3; i <= 15 && rest >> f; ++i)
          if (i >= 14) ticks += atoll(f.c_str());
        last_[kid] = std::max(last_[kid], ticks);
      }
      if (depth < 4) sample(kid, depth + 1);
    }
  }
  long listener_ = 0;
  double own_ = 0;
  std::atomic<bool> stop_{false};
  std::map<long, long long> last_;
  std::thread th_;
};
double client_cpu() {
  struct rusage a, b;
  getrusage(RUSAGE_SELF, &a);
  getrusage(RUSAGE_CHILDREN, &b);
  auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return secs(a.ru_utime) + secs(a.ru_stime) + secs(b.ru_utime) + secs(b.ru_stime);
}

double secs_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string sha256(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "missing";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  while (f) {
    f.read(buf.data(), std::streamsize(buf.size()));
    EVP_DigestUpdate(ctx, buf.data(), size_t(f.gcount()));
  }
  unsigned char md[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  std::string s;
  for (unsigned i = 0; i < len; ++i) {
    char h[3];
    snprintf(h, sizeof h, "%02x", md[i]);
    s += h;
  }
  return s;
}

struct Link {
  const char* name;
  const char* client;
  int port;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    fprintf(stderr, "usage: %s SERVER_DIR PORT PROXY_PORT USER RUNS SIZE_MIB\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const std::string dir = argv[1], user = argv[4];
  const int port = atoi(argv[2]), proxy = atoi(argv[3]), runs = atoi(argv[5]);
  const uint64_t size = uint64_t(atoll(argv[6])) << 20;
  const std::string key = dir + "/client_ed25519";
  const std::string home = dir + "/bench-home", work = dir + "/work";
  bench::private_home(dir, work);

  // A proxy port of 0 leaves that link out.
  std::vector<Link> links = {{"loopback", "lo", port}};
  if (proxy) links.push_back({"20 ms RTT", "far", proxy});
  if (argc > 7 && atoi(argv[7])) links.push_back({"100 ms RTT", "farther", atoi(argv[7])});
  std::vector<clients::Client> profiles;
  for (const Link& l : links) profiles.push_back(bench::sftp_client(l.client, l.port, user, key));
  bench::write_clients(dir, profiles);

  // The source, readable by the server's user.
  const std::string src = work + "/source.bin";
  {
    std::ofstream f(src, std::ios::binary);
    std::mt19937_64 rng(42);
    std::vector<uint64_t> block(1 << 15);
    for (uint64_t left = size; left > 0;) {
      for (auto& v : block) v = rng();
      size_t n = size_t(std::min<uint64_t>(left, block.size() * 8));
      f.write(reinterpret_cast<const char*>(block.data()), std::streamsize(n));
      left -= n;
    }
  }
  chmod(src.c_str(), 0644);
  const std::string want = sha256(src);

  RecordingEvents events;
  Runtime runtime;
  App app(events, runtime);

  auto velmor = [&](const Link& l, bool up, const std::string& dst) {
    sftp::Sftps sftps;
    copie::Prog prog;
    auto t = Clock::now();
    try {
      uint32_t n = sftp::connect(app, sftps, l.client, std::nullopt).conn;
      if (up) sftp::upload(app, sftps, n, src, dst, prog);
      else sftp::download(app, sftps, n, src, dst, prog);
      sftp::disconnect(sftps, n);
    } catch (const Error& e) {
      die(std::string("Velmor: ") + e.text());
    }
    return secs_since(t);
  };
  // With `fsync`, `get -f`: the copy reaches the disk before sftp ends, as
  // Velmor's downloads do (a plain `get` leaves it in the page cache).
  auto openssh = [&](const Link& l, bool up, const std::string& dst, bool fsync = false) {
    std::string batch = work + "/batch";
    std::ofstream(batch) << (up ? "put " : fsync ? "get -f " : "get ") << src << " " << dst << "\n";
    std::string cmd = "sftp -q -F /dev/null -b '" + batch +
                      "' -o BatchMode=yes -o StrictHostKeyChecking=accept-new -o UserKnownHostsFile='" + home +
                      "/ssh_known_hosts' -o IdentitiesOnly=yes -i '" + key + "' -P " + std::to_string(l.port) + " " +
                      user + "@127.0.0.1 >/dev/null";
    auto t = Clock::now();
    if (system(cmd.c_str()) != 0) die("OpenSSH sftp failed: " + cmd);
    return secs_since(t);
  };

  // Host keys learnt and caches warm on both sides, both ways (a first
  // download ran markedly slower than the ones after it).
  for (const Link& l : links) {
    for (bool up : {true, false}) {
      velmor(l, up, work + "/warm");
      openssh(l, up, work + "/warm");
      unlink((work + "/warm").c_str());
    }
  }

  const double mb = double(size) / 1e6;
  printf("file: %llu MiB, runs: %d (medians), every copy checked by SHA-256\n", (unsigned long long)(size >> 20), runs);
  bool all = true;
  // ONLY=upload or ONLY=download measures that direction alone.
  const char* only = getenv("ONLY");
  for (const Link& l : links) {
    for (bool up : {true, false}) {
      if (only && std::string(only) != (up ? "upload" : "download")) continue;
      // Velmor, OpenSSH, and for downloads OpenSSH with fsync.
      const int sides = up ? 2 : 3;
      std::vector<double> t[3], scpu[3], ccpu[3];
      const std::string dst = work + (up ? "/up.bin" : "/down.bin");
      for (int i = 0; i < runs; ++i) {
        // In turn, so that all meet the same load; every run starts with
        // nothing left to write back from the one before.
        for (int k = 0; k < sides; ++k) {
          int who = (i + k) % sides;
          sync();
          ServerCpu server(dir);
          double c0 = client_cpu();
          double s = who == 0 ? velmor(l, up, dst) : openssh(l, up, dst, who == 2);
          scpu[who].push_back(server.stop());
          ccpu[who].push_back(client_cpu() - c0 - server.own());
          if (sha256(dst) != want) die(std::string(who == 0 ? "Velmor" : "OpenSSH") + " copy differs from the source");
          unlink(dst.c_str());
          t[who].push_back(s);
        }
      }
      double vm = mb / median(t[0]), om = mb / median(t[1]), ratio = vm / om;
      all = all && ratio >= 0.9;
      printf("%-10s %-8s Velmor %7.1f MB/s   OpenSSH sftp %7.1f MB/s   ratio %.2f", l.name, up ? "upload" : "download",
             vm, om, ratio);
      if (!up) {
        double fm = mb / median(t[2]);
        printf("   (OpenSSH get -f, fsync as Velmor: %.1f MB/s, ratio %.2f)", fm, vm / fm);
      }
      printf("\n");
      // The quickest run of each side: the machine's other load only ever
      // slows a run down.
      auto best = [&](int who) { return mb / *std::min_element(t[who].begin(), t[who].end()); };
      printf("%-10s %-8s best   %7.1f MB/s                %7.1f MB/s   ratio %.2f", "", "", best(0), best(1),
             best(0) / best(1));
      if (!up) printf("   (get -f best %.1f MB/s, ratio %.2f)", best(2), best(0) / best(2));
      printf("\n");
      // Where the time goes: a side whose server works harder per byte is
      // slower on a busy machine.
      printf("%-10s %-8s CPU s  Velmor %.2f client %.2f server   OpenSSH %.2f client %.2f server\n", "", "",
             median(ccpu[0]), median(scpu[0]), median(ccpu[1]), median(scpu[1]));
      fflush(stdout);
    }
  }
  printf(all ? "all ratios >= 0.9\n" : "some ratio below 0.9\n");
  return 0;
}
