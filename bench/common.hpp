#pragma once
// Small helpers of the native benchmarks.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "clients/clients.hpp"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double secs_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

[[noreturn]] inline void die(const std::string& why) {
  fprintf(stderr, "bench: %s\n", why.c_str());
  exit(1);
}

// Runs a shell command; any failure ends the benchmark.
inline void run(const std::string& cmd) {
  if (system(cmd.c_str()) != 0) die("failed: " + cmd);
}

inline double timed(const std::string& cmd) {
  auto t = Clock::now();
  run(cmd);
  return secs_since(t);
}

// `files` files of `kib` KiB of random bytes in 100 folders d0..d99 of `dir`.
inline void make_tree(const std::string& dir, int files, int kib) {
  run("mkdir -p '" + dir + "' && cd '" + dir + "' && python3 -c 'import os\nfor i in range(" + std::to_string(files) +
      "):\n  d=\"d%d\" % (i % 100)\n  os.makedirs(d, exist_ok=True)\n  open(\"%s/f%d\" % (d, i), "
      "\"wb\").write(os.urandom(" +
      std::to_string(kib * 1024) + "))' && chmod -R a+rX '" + dir + "'");
}

// The value below which a share `p` of the samples lie (0.5: the median).
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(double(v.size()) * p))];
}
inline double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

// A private HOME and configuration folder under the server's folder `dir`,
// made afresh, and no SSH agent: the program finds only what the bench
// writes there. With `work`, that folder too, writable by the server's user.
inline void private_home(const std::string& dir, const std::string& work = "") {
  const std::string home = dir + "/bench-home", config = dir + "/bench-config";
  std::string cmd =
      "rm -rf '" + home + "' '" + config + "'; mkdir -p '" + home + "' '" + config + "/ch.tolvrik.velmor'";
  if (!work.empty()) cmd += " && rm -rf '" + work + "' && mkdir -p '" + work + "' && chmod 0777 '" + work + "'";
  run(cmd);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  unsetenv("SSH_AUTH_SOCK");
}

// An SFTP client profile for the server on 127.0.0.1:`port`, with its key.
inline velmor::clients::Client sftp_client(const std::string& id, int port, const std::string& user,
                                           const std::string& key) {
  velmor::clients::Client c;
  c.id = c.name = id;
  c.protocol = "sftp";
  c.host = "127.0.0.1";
  c.port = uint16_t(port);
  c.user = user;
  c.key_file = key;
  return c;
}

// The program's client list in private_home(`dir`)'s configuration.
inline void write_clients(const std::string& dir, const std::vector<velmor::clients::Client>& list) {
  velmor::Json all = velmor::Json::array();
  for (const auto& c : list) all.push_back(velmor::Json(c));
  std::ofstream(dir + "/bench-config/ch.tolvrik.velmor/clients.json") << all.dump();
}

}  // namespace bench
