#pragma once
// Small helpers of the transfer benchmarks.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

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

}  // namespace bench
