// A walk of a tree of 2,040 folders and 20,000 files through a 20 ms delay
// proxy: Velmor's sftp::walk against OpenSSH's `sftp` listing the same
// folders one `ls` at a time (as a client walking folder by folder does), and
// `find` run through `ssh` (one round trip: the floor).
//   sftp_walk_bench SERVER_DIR PROXY_PORT USER
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/app.hpp"
#include "core/error.hpp"
#include "core/events.hpp"
#include "core/runtime.hpp"
#include "sftp/files.hpp"
#include "sftp/wrapper.hpp"

using namespace velmor;
using Clock = std::chrono::steady_clock;

namespace {
// Elapsed milliseconds since t, on a steady clock.
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }
// Returns system()'s status, which most calls here ignore.
int sh(const std::string& cmd) { return system(cmd.c_str()); }
}  // namespace

int main(int argc, char** argv) {
  // Three arguments are needed; 2 marks a usage error.
  if (argc < 4) {
    fprintf(stderr, "usage: %s SERVER_DIR PROXY_PORT USER\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  std::string dir = argv[1], user = argv[3];
  int port = atoi(argv[2]);
  std::string key = dir + "/client_ed25519";
  std::string home = dir + "/bench-home", config = dir + "/bench-config", tree = dir + "/tree";
  // Home and config folders are wiped and made again each time, with the subfolder that
  // clients.json goes into.
  sh("rm -rf '" + home + "' '" + config + "'; mkdir -p '" + home + "' '" + config + "/ch.tolvrik.velmor'");
  // 40 folders of 50 folders of 10 files.
  sh("python3 -c 'import os,sys\n"
     "r=sys.argv[1]\n"
     "for a in range(40):\n"
     "  for b in range(50):\n"
     "    d=os.path.join(r,\"d%02d\"%a,\"s%02d\"%b); os.makedirs(d)\n"
     "    for f in range(10): open(os.path.join(d,\"f%d.txt\"%f),\"w\").close()\n' '" +
     tree + "'");
  sh("chown -R " + user + " '" + tree + "' && chmod 0755 '" + tree + "'");
  // HOME and XDG_CONFIG_HOME point at the private folders so that App reads the clients.json
  // written below; with SSH_AUTH_SOCK unset, ssh and sftp reach no agent and use only the -i key.
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  unsetenv("SSH_AUTH_SOCK");
  // The id "far" is what connect asks for; its port is the delay proxy's, so every request pays
  // the added round trip.
  Json client = {{"id", "far"},         {"name", "Far"},    {"group", ""},  {"protocol", "sftp"},
                 {"host", "127.0.0.1"}, {"port", port},     {"user", user}, {"path", ""},
                 {"key_file", key},     {"local_path", ""}, {"source", ""}, {"ftp_tls", ""}};
  std::ofstream(config + "/ch.tolvrik.velmor/clients.json") << Json::array({client}).dump();

  RecordingEvents events;
  Runtime runtime;
  App app(events, runtime);
  sftp::Sftps sftps;
  // The connection is opened before the timing starts, so the walk's figure leaves out connection
  // set-up.
  uint32_t n = sftp::connect(app, sftps, "far", std::nullopt).conn;

  // These options are shared by sftp and ssh; IdentitiesOnly keeps them to the given key.
  std::string opts = "-q -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=accept-new -o UserKnownHostsFile='" +
                     home + "/ssh_known_hosts' -o IdentitiesOnly=yes -i '" + key + "' ";
  // The folders, as the walk lists them.
  std::string batch = home + "/batch";
  {
    // One ls for the root, one for each of the 40 d folders and one for each of their 50 s
    // folders: 1 + 40 + 2,000 = 2,041 listings, one round trip each.
    std::ofstream b(batch);
    b << "ls " << tree << "\n";
    for (int a = 0; a < 40; ++a) {
      char d[16];
      snprintf(d, sizeof d, "/d%02d", a);
      b << "ls " << tree << d << "\n";
      for (int s = 0; s < 50; ++s) {
        char e[16];
        snprintf(e, sizeof e, "/s%02d", s);
        b << "ls " << tree << d << e << "\n";
      }
    }
  }
  // A batch that only prints the working folder times OpenSSH's connection set-up alone.
  std::ofstream(home + "/empty") << "pwd\n";
  std::string sftp_cmd = "sftp " + opts + "-P " + std::to_string(port) + " -b '";
  std::string target = "' " + user + "@127.0.0.1 >/dev/null";
  // This first connection learns the host key, so the timed runs below are not the first contact.
  sh(sftp_cmd + home + "/empty" + target);  // host key learnt

  auto t = Clock::now();
  size_t items = 0;
  try {
    items = sftp::walk(app, sftps, n, tree, true).size();
  } catch (const Error& e) {
    fprintf(stderr, "walk failed: %s\n", e.text());
    return 1;
  }
  double ours = ms_since(t);
  // The expected count is the root, 40 + 2,000 folders and 20,000 files; any other count stops the
  // bench.
  if (items != 1 + 40 + 2000 + 20000) {
    fprintf(stderr, "walk found %zu items\n", items);
    return 1;
  }
  t = Clock::now();
  // The set-up is timed just before the batch and subtracted from it.
  sh(sftp_cmd + home + "/empty" + target);
  double setup = ms_since(t);
  t = Clock::now();
  if (sh(sftp_cmd + batch + target) != 0) return 1;
  double sftp_ms = ms_since(t) - setup;
  t = Clock::now();
  // find runs on the server behind one ssh connection, so its time, connection included, is close
  // to the least any walk can take.
  sh("ssh " + opts + "-p " + std::to_string(port) + " " + user + "@127.0.0.1 find '" + tree + "' >/dev/null");
  double find_ms = ms_since(t);
  printf("walk of 2,041 folders and 20,000 files at 20 ms RTT (one run)\n");
  printf("  velmor walk                  %9.0f ms\n", ours);
  printf("  OpenSSH sftp, ls per folder  %9.0f ms   ratio %.3f (minus its %.0f ms set-up)\n", sftp_ms, ours / sftp_ms,
         setup);
  printf("  ssh find (floor, with its connection) %9.0f ms   ratio %.2f\n", find_ms, ours / find_ms);
  return 0;
}
