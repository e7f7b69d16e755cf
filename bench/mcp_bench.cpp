// Tool call latency of the MCP server: `lire` of a small file over loopback
// SFTP, from 1 and from 20 clients at once (each on its own keep-alive HTTP
// connection), against the same read made directly on the connection (no
// MCP) as the floor. Prints p50 and p99 and the ratio the server must hold:
// p99 with 20 clients against the single client's p50.
//   mcp_bench SERVER_DIR PORT USER CALLS
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/events.hpp"
#include "core/runtime.hpp"
#include "mcp/server.hpp"
#include "mcp/tools.hpp"
#include "place/place.hpp"
#include "sftp/files.hpp"
#include "sftp/wrapper.hpp"

using namespace velmor;
using Clock = std::chrono::steady_clock;

namespace {

// Elapsed milliseconds since t, from the steady clock.
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Nearest-rank percentile over a sorted copy: the index is p times the size, clamped to the last
// element; 200 samples at p = 0.99 pick index 198.
double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// Runs cmd through the shell; the returned status is ignored by every caller.
int sh(const std::string& cmd) { return system(cmd.c_str()); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: %s SERVER_DIR PORT USER CALLS\n", argv[0]);
    return 2;
  }
  // A closed peer connection then yields an error return instead of killing the process.
  signal(SIGPIPE, SIG_IGN);
  std::string dir = argv[1], user = argv[3];
  int port = atoi(argv[2]), calls = atoi(argv[4]);
  std::string key = dir + "/client_ed25519";
  std::string home = dir + "/bench-home", config = dir + "/bench-config", data = dir + "/data";
  sh("rm -rf '" + home + "' '" + config + "'; mkdir -p '" + home + "' '" + config + "/ch.tolvrik.velmor' '" + data +
     "'");
  // petit.txt holds 40 lines "ligne 1" to "ligne 40", owned by USER so it is readable over SFTP as
  // that user.
  sh("seq 1 40 | sed 's/^/ligne /' > '" + data + "/petit.txt' && chown -R " + user + " '" + data + "' && chmod 0755 '" +
     data + "'");
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
  unsetenv("SSH_AUTH_SOCK");
  Json client = {{"id", "bench"},       {"name", "Bench"},  {"group", ""},  {"protocol", "sftp"},
                 {"host", "127.0.0.1"}, {"port", port},     {"user", user}, {"path", ""},
                 {"key_file", key},     {"local_path", ""}, {"source", ""}, {"ftp_tls", ""}};
  // One saved client on loopback with the id "bench", the id passed to sftp::connect below.
  std::ofstream(config + "/ch.tolvrik.velmor/clients.json") << Json::array({client}).dump();

  RecordingEvents events;
  Runtime runtime;
  App app(events, runtime);
  auto state = std::make_shared<mcp::Mcp>(std::make_shared<sftp::Sftps>(), std::make_shared<ftp::Ftps>());
  // Every measurement below, direct or through MCP, uses this one connection.
  uint32_t n = sftp::connect(app, *state->sftps, "bench", std::nullopt).conn;
  mcp::Server server(app, state);
  if (auto e = server.start()) {
    fprintf(stderr, "server: %s\n", e->c_str());
    return 1;
  }
  std::string token = mcp::new_token();
  state->add_session(token, {data, "bench", place::Target::sftp(n)});

  // The floor: the same read straight on the connection.
  std::vector<double> direct;
  // Floor: sequential reads on the calling thread, with no MCP layer.
  for (int i = 0; i < calls; ++i) {
    auto t = Clock::now();
    sftp::sftp_read(app, *state->sftps, n, data + "/petit.txt");
    direct.push_back(ms_since(t));
  }

  std::vector<double> threaded;
  for (int i = 0; i < calls; ++i) {
    auto t = Clock::now();
    // A new thread per read, joined at once, adding thread creation and a call from another thread
    // to the same read.
    std::thread([&] { sftp::sftp_read(app, *state->sftps, n, data + "/petit.txt"); }).join();
    threaded.push_back(ms_since(t));
  }
  // Same data directory and connection as the token's session, so these calls read the same file
  // without HTTP.
  mcp::Session sess{data, "bench", place::Target::sftp(n)};
  std::vector<double> called;
  for (int i = 0; i < calls; ++i) {
    auto t = Clock::now();
    mcp::call(app, *state, sess, "lire", {{"chemin", "petit.txt"}});
    called.push_back(ms_since(t));
  }
  // The same 20 at once without HTTP: what the connection itself adds.
  std::vector<double> called20;
  {
    std::mutex m;
    std::vector<std::thread> threads;
    // 20 threads share connection n, each timing into its own vector, which is appended under m
    // once the thread is done.
    for (int c = 0; c < 20; ++c)
      threads.emplace_back([&] {
        std::vector<double> mine;
        for (int i = 0; i < calls; ++i) {
          auto t = Clock::now();
          mcp::call(app, *state, sess, "lire", {{"chemin", "petit.txt"}});
          mine.push_back(ms_since(t));
        }
        std::lock_guard l(m);
        called20.insert(called20.end(), mine.begin(), mine.end());
      });
    for (auto& th : threads) th.join();
  }
  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"lire","arguments":{"chemin":"petit.txt"}}})";
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // Each client thread gets its own keep-alive connection with TCP_NODELAY, so small requests are
  // sent at once rather than held back by Nagle's algorithm. There is no start gate, so threads
  // begin as they are created.
  auto run = [&](int clients, const std::string& body) {
    std::vector<std::vector<double>> per(static_cast<size_t>(clients));
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
      threads.emplace_back([&, c] {
        httplib::Client http("127.0.0.1", server.port());
        http.set_keep_alive(true);
        http.set_tcp_nodelay(true);
        httplib::Headers h = {{"Authorization", "Bearer " + token}};
        for (int i = 0; i < calls; ++i) {
          auto t = Clock::now();
          auto r = http.Post("/mcp", h, body, "application/json");
          per[size_t(c)].push_back(ms_since(t));
          // Any failed call ends the whole process with status 1, so no figures are printed from a
          // run with failures.
          if (!r || r->status != 200 || r->body.find("\"isError\":true") != std::string::npos) {
            fprintf(stderr, "call failed: %s\n", r ? r->body.c_str() : "no answer");
            exit(1);
          }
        }
      });
    for (auto& th : threads) th.join();
    std::vector<double> all;
    for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
    return all;
  };
  // ping reaches the server with no tool, measuring only HTTP and JSON-RPC handling.
  auto pings = run(1, ping);
  auto one = run(1, body);
  auto twenty = run(20, body);
  printf("lire of a 40-line file over loopback SFTP, %d calls per client\n", calls);
  printf("  direct sftp read (no MCP)   p50 %7.2f ms   p99 %7.2f ms\n", pct(direct, 0.5), pct(direct, 0.99));
  printf("  direct, fresh thread        p50 %7.2f ms   p99 %7.2f ms\n", pct(threaded, 0.5), pct(threaded, 0.99));
  printf("  tool call, no HTTP          p50 %7.2f ms   p99 %7.2f ms\n", pct(called, 0.5), pct(called, 0.99));
  printf("  tool call, no HTTP, 20 at once p50 %5.2f ms   p99 %7.2f ms\n", pct(called20, 0.5), pct(called20, 0.99));
  printf("  MCP ping, 1 client (no tool) p50 %7.2f ms   p99 %7.2f ms\n", pct(pings, 0.5), pct(pings, 0.99));
  printf("  MCP, 1 client               p50 %7.2f ms   p99 %7.2f ms\n", pct(one, 0.5), pct(one, 0.99));
  printf("  MCP, 20 clients at once     p50 %7.2f ms   p99 %7.2f ms\n", pct(twenty, 0.5), pct(twenty, 0.99));
  printf("  MCP overhead, 1 client p50: %.2f ms (%.2fx the direct read)\n", pct(one, 0.5) - pct(direct, 0.5),
         pct(one, 0.5) / pct(direct, 0.5));
  // For example, a p99 of 12 ms over a p50 of 1.5 ms prints 8.00x.
  printf("  p99 (20 clients) / p50 (1 client): %.2fx (must stay under 10x)\n", pct(twenty, 0.99) / pct(one, 0.5));
  return 0;
}
