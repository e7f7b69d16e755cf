// Local file commands against the tools a user would reach for:
//   list_dir of a 100,000-entry folder (through the dispatcher, sorted, as
//   JSON) vs `ls -f | sort`;
//   read_file of a 20 MiB text file (decode + JSON) vs `cat`.
// Prints medians and ratios.
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/dispatcher.hpp"
#include "fs/codec.hpp"
#include "fs/fs.hpp"

using namespace velmor;
using clk = std::chrono::steady_clock;

namespace {

// Index size/2 of the sorted copy: with the default 7 runs, the fourth smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double time_ms(F f) {
  auto t0 = clk::now();
  f();
  return std::chrono::duration<double, std::milli>(clk::now() - t0).count();
}

// Blocks on the default GLib context until the dispatcher's callback has delivered the answer into
// got.
Answer call(Dispatcher& d, const std::string& name, Json args) {
  Answer got;
  bool done = false;
  d.dispatch({name, std::move(args), false, "main"}, [&](Answer a) {
    got = std::move(a);
    done = true;
  });
  while (!done) g_main_context_iteration(nullptr, TRUE);
  return got;
}

// Returns system's status; the timing lambdas discard it.
int run_shell(const std::string& cmd) { return std::system(cmd.c_str()); }

void report(const char* what, const std::vector<double>& ours, const std::vector<double>& peer, const char* peer_name,
            const std::string& extra) {
  double a = median(ours), b = median(peer);
  // The ratio is ours over the peer's. extra appends the size of the JSON each answer carried.
  std::printf("%-34s velmor %9.1f ms   %-14s %9.1f ms   ratio %.2f  %s\n", what, a, peer_name, b, a / b, extra.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // Runs are clamped to at least 1.
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const size_t entries = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100000;
  // mkdtemp rewrites the XXXXXX in tmpl itself, so root is a new, unique folder.
  char tmpl[] = "/tmp/velmor-fs-bench-XXXXXX";
  std::string root = mkdtemp(tmpl);
  std::string dir = root + "/many";
  mkdir(dir.c_str(), 0755);

  std::printf("preparing %zu entries and a 20 MiB text file in %s ...\n", entries, root.c_str());
  std::fflush(stdout);
  // i * 7919 % entries spreads the numbers out of creation order. For the default 100,000, which
  // shares no factor with 7919, it is a permutation, so every name is unique. For example, i = 1
  // gives 7919. Prefixes go by i % 7, then i % 11, and every 13th entry is a folder.
  for (size_t i = 0; i < entries; ++i) {
    // Mixed case, a few non-ASCII names and some folders: the comparator's real work.
    std::string name = (i % 7 == 0    ? "Dossier-"
                        : i % 11 == 0 ? "\xC3\x89t\xC3\xA9-"
                                      : "fichier_") +
                       std::to_string(i * 7919 % entries);
    std::string p = dir + "/" + name;
    if (i % 13 == 0) mkdir(p.c_str(), 0755);
    else {
      // An empty file. If fopen fails, the entry is silently skipped.
      FILE* f = std::fopen(p.c_str(), "w");
      if (f) std::fclose(f);
    }
  }
  std::string text_path = root + "/big.txt";
  {
    // One line mixing multibyte UTF-8, escaped quotes and a tab, so decoding and JSON escaping
    // both have work to do.
    std::string line = "  const caf\xC3\xA9 = \"na\xC3\xAFve \\\"quoted\\\"\";\t// \xE2\x82\xAC line\n";
    std::string s;
    s.reserve(fs::kEditorLimit);
    while (s.size() + line.size() <= fs::kEditorLimit) s += line;
    s.append(fs::kEditorLimit - s.size(), 'x');
    std::ofstream(text_path, std::ios::binary) << s;
  }

  RecordingEvents events;
  Runtime runtime;
  App app(events, runtime);
  Dispatcher d(app);
  fs::register_commands(d);

  // Warm the caches once.
  size_t listed_bytes = call(d, "list_dir", {{"path", dir}}).text.size();
  run_shell("ls -f '" + dir + "' | sort > /dev/null");

  std::vector<double> ours, peer;
  for (int r = 0; r < runs; ++r) {
    ours.push_back(time_ms([&] {
      Answer a = call(d, "list_dir", {{"path", dir}});
      // A failure is printed, but its time is still recorded.
      if (a.kind != Answer::Kind::Json) std::fprintf(stderr, "list_dir failed: %s\n", a.text.c_str());
    }));
    peer.push_back(time_ms([&] { run_shell("ls -f '" + dir + "' | sort > /dev/null"); }));
  }
  report("list_dir 100k entries", ours, peer, "ls -f | sort", "(" + std::to_string(listed_bytes / 1024) + " KiB JSON)");

  ours.clear();
  peer.clear();
  // A warm-up read that also measures the JSON size for the report.
  size_t read_bytes = call(d, "read_file", {{"path", text_path}}).text.size();
  run_shell("cat '" + text_path + "' > /dev/null");
  for (int r = 0; r < runs; ++r) {
    ours.push_back(time_ms([&] {
      Answer a = call(d, "read_file", {{"path", text_path}});
      if (a.kind != Answer::Kind::Json) std::fprintf(stderr, "read_file failed: %s\n", a.text.c_str());
    }));
    peer.push_back(time_ms([&] { run_shell("cat '" + text_path + "' > /dev/null"); }));
  }
  report("read_file 20 MiB (decode + JSON)", ours, peer, "cat",
         "(" + std::to_string(read_bytes / 1048576) + " MiB JSON)");

  // The codec alone, to tell where the time goes.
  std::string raw;
  {
    std::ifstream f(text_path, std::ios::binary);
    raw.assign(std::istreambuf_iterator<char>(f), {});
  }
  std::vector<double> codec;
  for (int r = 0; r < runs; ++r) {
    // decode_text takes its string by move, so each run needs a fresh copy. Copying before time_ms
    // keeps the copy out of the figure.
    std::string copy = raw;
    codec.push_back(time_ms([&] { (void)fs::decode_text(std::move(copy), 0); }));
  }
  std::printf("%-34s velmor %9.1f ms\n", "  of which decode_text", median(codec));

  // Removes the whole temporary tree, fixtures included.
  run_shell("rm -rf '" + root + "'");
  return 0;
}
