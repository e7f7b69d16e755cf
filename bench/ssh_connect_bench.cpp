// Opening an SSH connection (handshake, key authentication, SFTP start and
// start folder) and re-establishing a killed one, against OpenSSH's
// `ssh -o BatchMode=yes host true` on the same private server.
//   ssh_connect_bench SERVER_DIR PORT USER RUNS
// SERVER_DIR holds the server made by tests/fixtures/sshd.sh (client_ed25519).
// Prints medians and ratios.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "clients/clients.hpp"
#include "common.hpp"
#include "core/app.hpp"
#include "core/events.hpp"
#include "core/runtime.hpp"
#include "sftp/open.hpp"
#include "sftp/wrapper.hpp"

using namespace velmor;
using bench::median;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Reads the command's whole standard output; if popen fails, the result is empty.
std::string run_cmd(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) pclose(p);
  return out;
}

// The local TCP port of the connection's socket, turned from network to host order; it picks out,
// among the server's connections, the one that is Velmor's.
int local_port(sftp::Conn& c) {
  sockaddr_in a{};
  socklen_t l = sizeof a;
  getsockname(c.fd(), reinterpret_cast<sockaddr*>(&a), &l);
  return ntohs(a.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: %s SERVER_DIR PORT USER RUNS\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  std::string dir = argv[1], user = argv[3];
  // atoi gives 0 for a bad number, and RUNS of 0 leaves the sample vectors empty.
  int port = atoi(argv[2]), runs = atoi(argv[4]);
  std::string key = dir + "/client_ed25519";
  const std::string home = dir + "/bench-home";
  bench::private_home(dir);
  bench::write_clients(dir, {bench::sftp_client("bench", port, user, key)});

  RecordingEvents events;
  Runtime runtime;
  App app(events, runtime);

  // Warm-up (learns the host key, fills caches) for both sides.
  sftp::open_session(app, "bench", std::nullopt);
  // `true` runs nothing on the server, so the time is the whole ssh process: start, handshake,
  // login and exit.
  std::string ssh_cmd =
      "ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=accept-new -o UserKnownHostsFile='" + home +
      "/ssh_known_hosts' -i '" + key + "' -p " + std::to_string(port) + " " + user + "@127.0.0.1 true";
  if (system(ssh_cmd.c_str()) != 0) {
    fprintf(stderr, "ssh does not log in\n");
    return 1;
  }

  std::vector<double> open_ms, ssh_ms, reco_ms;
  // Each open is timed alone; the session made in an iteration is dropped when that iteration
  // ends.
  for (int i = 0; i < runs; ++i) {
    auto t = Clock::now();
    auto o = sftp::open_session(app, "bench", std::nullopt);
    open_ms.push_back(ms_since(t));
  }
  for (int i = 0; i < runs; ++i) {
    auto t = Clock::now();
    if (system(ssh_cmd.c_str()) != 0) return 1;
    ssh_ms.push_back(ms_since(t));
  }
  sftp::Sftps sftps;
  uint32_t n = sftp::connect(app, sftps, "bench", std::nullopt).conn;
  // realpath(".") serves as a small operation that must succeed on a working connection.
  auto dot = [](std::shared_ptr<sftp::Conn> c) { return c->realpath("."); };
  for (int i = 0; i < runs; ++i) {
    auto conn = sftps.find(n)->current();
    // ss lists the established socket between the server port and this connection's local port,
    // and -p names its processes; each pid=N is collected.
    std::string out = run_cmd("ss -tnpH state established '( sport = :" + std::to_string(port) +
                              " and dport = :" + std::to_string(local_port(*conn)) + " )'");
    std::regex re("pid=(\\d+)");
    std::vector<int> pids;
    for (std::sregex_iterator it(out.begin(), out.end(), re), end; it != end; ++it) pids.push_back(std::stoi((*it)[1]));
    if (pids.empty()) {
      fprintf(stderr, "server process not found\n");
      return 1;
    }
    conn.reset();
    // Taking the recorded events empties them, so the check below sees only the events of this
    // reconnection.
    events.take();
    auto t = Clock::now();
    // After every server process on the socket is killed, run meets a dead connection; the time
    // covers noticing it, connecting again and the realpath.
    for (int pid : pids) kill(pid, SIGKILL);
    sftp::run(app, sftps, n, dot);
    reco_ms.push_back(ms_since(t));
    auto ev = events.take();
    // Exactly two events are expected, the second with state "reconnected"; anything else means no
    // reconnection was seen.
    if (ev.size() != 2 || ev[1].second["state"] != "reconnected") {
      fprintf(stderr, "no reconnection seen\n");
      return 1;
    }
  }

  // Each ratio sets a Velmor median against the ssh median, process start included.
  double o = median(open_ms), s = median(ssh_ms), r = median(reco_ms);
  printf("runs: %d (medians)\n", runs);
  printf("open (TCP + handshake + key auth + SFTP + start folder): %8.1f ms\n", o);
  printf("ssh -o BatchMode=yes host true (process included):      %8.1f ms\n", s);
  printf("  ratio open / ssh: %.2f\n", o / s);
  printf("killed connection -> operation done on a new one:       %8.1f ms\n", r);
  printf("  ratio reconnect / ssh: %.2f\n", r / s);
  return 0;
}
