// Archives against the tools a user would reach for, through the dispatcher
// (the JSON the page receives included):
//   archive_list of a zip of 100,000 members vs `unzip -l`;
//   archive_extract of a 1 GiB tar.gz vs `tar xzf`.
// Fixtures are made once in a work folder; runs alternate; medians and ratios.
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/archive.hpp"
#include "core/dispatcher.hpp"
#include "core/events.hpp"
#include "core/runtime.hpp"
#include "ftp/conn.hpp"
#include "sftp/state.hpp"

using namespace velmor;
using clk = std::chrono::steady_clock;
namespace sfs = std::filesystem;

namespace {

// Sorts a copy and takes the element at index size/2, so an even count gives the upper of the two
// middle samples: with 4 runs, the third smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double time_ms(F f) {
  // Wall time of one call of f on the steady clock, in milliseconds, so clock adjustments cannot
  // skew a run.
  auto t0 = clk::now();
  f();
  return std::chrono::duration<double, std::milli>(clk::now() - t0).count();
}

// Makes an asynchronous command synchronous. The dispatcher hands the answer to the callback, and
// the loop blocks on the default GLib context until that callback has set done. got and done live
// on this stack frame, so the callback must have run before call returns.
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

void run(const std::string& cmd) {
  // Any nonzero status from the shell, including a missing tool, ends the whole benchmark with
  // status 1.
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

void report(const char* what, const std::vector<double>& ours, const std::vector<double>& peer, const char* peer_name) {
  // The ratio is our median over the peer's, so a value above 1 means velmor was slower.
  double a = median(ours), b = median(peer);
  std::printf("%-36s velmor %9.1f ms   %-10s %9.1f ms   ratio %.2f\n", what, a, peer_name, b, a / b);
}

}  // namespace

int main(int argc, char** argv) {
  // Arguments in order: runs, zip member count, tar.gz size in MiB, work folder. Each missing one
  // takes its default.
  int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  long members = argc > 2 ? std::atol(argv[2]) : 100000;
  long mib = argc > 3 ? std::atol(argv[3]) : 1024;
  std::string work = argc > 4 ? argv[4] : "/tmp/velmor-archive-bench";
  sfs::create_directories(work);
  // The fixture names carry the count and size, so fixtures of other sizes can sit side by side
  // and an existing one is reused, not rebuilt.
  std::string zip = work + "/members-" + std::to_string(members) + ".zip";
  std::string tgz = work + "/data-" + std::to_string(mib) + ".tar.gz";
  if (!sfs::exists(zip)) {
    std::printf("making %s\n", zip.c_str());
    // Writes members named dirNNN/fileNNNNNN.txt over 500 folders, with member i holding i % 200
    // 'x' bytes, so sizes run from 0 to 199.
    run("python3 -c \"import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
        "for i in range(int(sys.argv[2])): z.writestr('dir%03d/file%06d.txt' % (i % 500, i), 'x' * (i % 200))\n"
        "z.close()\" " +
        zip + " " + std::to_string(members));
  }
  if (!sfs::exists(tgz)) {
    // 16 MiB blocks of random text, each file its own block: gzip cannot
    // shortcut across files, and the text compresses like source code would.
    std::printf("making %s\n", tgz.c_str());
    std::string src = work + "/src";
    // 12 MiB of random bytes in base64 give a 16 MiB block, plus a newline every 100 characters.
    // It is copied mib/16 times, 64 times for 1024, and each copy gets its index appended so no
    // two files are identical. tar runs from the work folder, so entries start with src/.
    run("rm -rf " + src + " && mkdir -p " + src + " && head -c 12582912 /dev/urandom | base64 -w 100 > " + work +
        "/block && for i in $(seq 1 " + std::to_string(mib / 16) + "); do cp " + work + "/block " + src +
        "/part$i.txt; echo $i >> " + src + "/part$i.txt; done && tar -C " + work + " -czf " + tgz + " src && rm -rf " +
        src);
  }

  RecordingEvents events;
  Runtime runtime;
  App app(events, runtime);
  Dispatcher d(app);
  // Fresh, empty SFTP and FTP connection tables: every call here names the local protocol with a
  // null conn.
  archive::register_commands(d, std::make_shared<sftp::Sftps>(), std::make_shared<ftp::Ftps>());
  // Acquired once for this thread before any call iterates the default context.
  g_main_context_acquire(nullptr);

  std::vector<double> list_ours, list_peer, x_ours, x_peer;
  size_t listed = 0;
  for (int r = 0; r < runs; ++r) {
    Answer a;
    list_ours.push_back(time_ms([&] {
      a = call(d, "archive_list", {{"protocol", "local"}, {"conn", nullptr}, {"label", "local"}, {"path", zip}});
    }));
    // Any answer other than JSON counts as a failure, and its text is printed.
    if (a.kind != Answer::Kind::Json) {
      std::fprintf(stderr, "archive_list: %s\n", a.text.c_str());
      std::exit(1);
    }
    // The member count comes from the last run's JSON array and only labels the report.
    listed = Json::parse(a.text).size();
    // The peer's time includes starting the process and formatting output that is then thrown
    // away.
    list_peer.push_back(time_ms([&] { run("unzip -l " + zip + " > /dev/null"); }));
  }
  report(("list zip, " + std::to_string(listed) + " members").c_str(), list_ours, list_peer, "unzip -l");

  for (int r = 0; r < runs; ++r) {
    std::string a = work + "/x-ours", b = work + "/x-tar";
    // Both targets start empty each run. sync flushes earlier writes so their writeback does not
    // fall into this run's timings.
    run("rm -rf " + a + " " + b + " && mkdir -p " + a + " " + b + " && sync");
    x_ours.push_back(time_ms([&] {
      Answer ans = call(d, "archive_extract",
                        {{"protocol", "local"}, {"conn", nullptr}, {"label", "local"}, {"path", tgz}, {"into", a}});
      if (ans.kind != Answer::Kind::Json) {
        std::fprintf(stderr, "archive_extract: %s\n", ans.text.c_str());
        std::exit(1);
      }
    }));
    x_peer.push_back(time_ms([&] { run("tar -C " + b + " -xzf " + tgz); }));
    // Both extractions are removed, so at most one pair sits on disk at a time.
    run("rm -rf " + a + " " + b);
  }
  report(("extract tar.gz, " + std::to_string(mib) + " MiB").c_str(), x_ours, x_peer, "tar xzf");
  return 0;
}
