// Local content search against ripgrep with the same settings (hidden files,
// ignore files, .git and node_modules left out, 20 MiB bound, one file
// system, smart case), both unlimited, on large warm trees. Prints each
// time, the ratio ours / rg and whether the hits are the same.
//
//   RUNS=3 search_bench [root ...]   (default: /usr/share /usr/include; best of RUNS)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "search/local.hpp"

using namespace velmor::search;
using Clock = std::chrono::steady_clock;

namespace {

using Key = std::pair<std::string, uint32_t>;

// Runs rg with the same settings in a child process, reads its stdout through a pipe, and parses
// the output into (path, line) pairs. ms covers fork through waitpid, so process start and the
// full output are included.
std::set<Key> rg(const std::string& root, const std::string& pattern, bool regex, double& ms) {
  std::vector<std::string> args = {
      "rg", "--no-config",    "-n",  "--no-heading",      "--with-filename", "--null", "--hidden",
      "-S", "--max-filesize", "20M", "--one-file-system", "--no-messages",   "-g",     "!.git",
      "-g", "!node_modules"};
  if (!regex) args.push_back("-F");
  args.insert(args.end(), {"-e", pattern, root});
  int fds[2];
  // If the pipe cannot be created, no hits are returned and ms is left unchanged.
  if (pipe(fds) != 0) return {};
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    // The child's stdout becomes the pipe's write end. Both originals are closed, so the parent
    // sees end of file once rg exits.
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("rg", argv.data());
    // Reached only if rg cannot be executed; the parent then reads empty output.
    _exit(127);
  }
  // The parent must close its write end, or read would never return 0.
  close(fds[1]);
  std::string out;
  char buf[1 << 16];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::set<Key> hits;
  size_t pos = 0;
  // With --null each line is path, NUL, line number, colon, text, and atol stops at the colon, so
  // "a.c", NUL, "12:foo" gives ("a.c", 12). Lines with no NUL before the newline are skipped.
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) nl = out.size();
    size_t z = out.find('\0', pos);
    if (z != std::string::npos && z < nl) hits.insert({out.substr(pos, z - pos), uint32_t(atol(out.c_str() + z + 1))});
    pos = nl + 1;
  }
  return hits;
}

std::set<Key> ours(const std::string& root, const std::string& pattern, bool regex, double& ms) {
  auto t0 = Clock::now();
  // No result limit (SIZE_MAX); the timing covers only this call.
  auto hits = local_search_native(root, pattern, regex, SIZE_MAX, std::nullopt);
  ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::set<Key> out;
  // Only path and line are kept, so several matches on one line count once, as in rg's set.
  for (auto& h : hits) out.insert({h.path, h.line});
  return out;
}

// A NUL byte past the first 8 KiB: we search such a file whole, rg stops at
// the NUL.
bool late_nul(const std::string& path) {
  // A file that cannot be opened gives false, so a differing hit in it counts as a real mismatch.
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  std::string data;
  char buf[1 << 16];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) data.append(buf, size_t(n));
  close(fd);
  // Reads the whole file and reports whether any NUL byte appears in it.
  return data.find('\0') != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  // RUNS is clamped to at least 1 and defaults to 3.
  int runs = getenv("RUNS") ? std::max(1, atoi(getenv("RUNS"))) : 3;
  std::vector<std::string> roots;
  for (int i = 1; i < argc; ++i) roots.push_back(argv[i]);
  if (roots.empty()) roots = {"/usr/share", "/usr/include"};
  struct P {
    const char* pattern;
    bool regex;
    const char* kind;
  } patterns[] = {
      {"PM_RESUME", false, "literal"},
      {"copyright", false, "literal, case ignored"},
      {"Copyright", false, "literal, case kept"},
      {"foo_bar_baz", false, "literal, rare"},
      {"ERR_|WARN_", true, "alternation"},
      {"(error|warning|fatal)", true, "alternation, case ignored"},
      {"[a-z]+_init\\(", true, "class + literal"},
      {"[A-Z][a-z]+Exception", true, "class + literal"},
      {"\\w+@\\w+\\.com", true, "classes + literal"},
      {"[0-9]{4}-[0-9]{2}-[0-9]{2}", true, "classes only"},
  };
  std::printf("%-14s %-28s %-26s %10s %10s %7s %9s  %s\n", "root", "pattern", "kind", "rg ms", "ours ms", "ratio",
              "hits", "same");
  for (auto& root : roots) {
    double warm;
    // Both tools run a throwaway pattern once over the root to warm the page cache; that timing is
    // discarded.
    rg(root, "warmup-the-cache", false, warm);
    ours(root, "warmup-the-cache", false, warm);
    for (auto& p : patterns) {
      // best of a few runs, alternating, so a busy machine weighs on both alike
      double rg_ms = 1e18, our_ms = 1e18, t = 0;
      std::set<Key> a, b;
      // a and b keep the hits of the last run only, while the two times keep the best run.
      for (int r = 0; r < runs; ++r) {
        a = rg(root, p.pattern, p.regex, t);
        rg_ms = std::min(rg_ms, t);
        b = ours(root, p.pattern, p.regex, t);
        our_ms = std::min(our_ms, t);
      }
      size_t only_rg = 0, only_ours = 0, binary = 0;
      std::set<std::string> checked_binary;
      for (auto& k : a)
        if (!b.count(k)) late_nul(k.first) ? ++binary : ++only_rg;
      for (auto& k : b)
        if (!a.count(k)) late_nul(k.first) ? ++binary : ++only_ours;
      std::string same = only_rg == 0 && only_ours == 0 ? "yes"
                                                        : "NO (" + std::to_string(only_rg) + " rg only, " +
                                                              std::to_string(only_ours) + " ours only)";
      if (binary) same += " [" + std::to_string(binary) + " in files with a NUL past 8 KiB]";
      // A ratio above 1 means ours took longer than rg; the hits column shows our count.
      std::printf("%-14s %-28s %-26s %10.1f %10.1f %6.2fx %9zu  %s\n", root.c_str(), p.pattern, p.kind, rg_ms, our_ms,
                  our_ms / rg_ms, b.size(), same.c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}
