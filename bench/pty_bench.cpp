// Native side of a local terminal alone: `cat` of a file until the last
// "pty-data" event, against `script -q -c cat` to /dev/null.
#include <glib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/app.hpp"
#include "pty/pty.hpp"

using namespace velmor;

namespace {
// Counts events and the bytes of JSON text each would form, and flags pty-exit. Atomics are used
// because main polls them while events are being emitted.
struct Counter : Events {
  std::atomic<size_t> bytes{0}, events{0};
  std::atomic<bool> ended{false};
  bool emit(std::string_view name, Json payload) override {
    if (name == "pty-exit") {
      ended = true;
      return true;
    }
    // Size of [name, payload] serialized as JSON, the cost of building that text for each event.
    bytes += Json::array({std::string(name), std::move(payload)}).dump().size();
    events++;
    return true;
  }
  // the bridge's work: the ready payload text wrapped into its [name, payload] item
  bool emit_stream(std::string_view, std::string_view name, std::string payload) override {
    // pty-exit is sent through emit so ended is set whichever path delivers it.
    if (name == "pty-exit") return emit(name, Json());
    // The payload is already JSON text and is spliced in without parsing.
    std::string item = "[\"" + std::string(name) + "\"," + payload + "]";
    bytes += item.size();
    events++;
    return true;
  }
};
double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: pty_bench FILE\n");
    return 2;
  }
  std::string file = argv[1];
  auto t0 = std::chrono::steady_clock::now();
  // Reference run: script executes cat inside its own pseudo-terminal with the output discarded; a
  // nonzero status stops the benchmark with 1.
  std::string cmd = "script -q -c 'cat " + file + "' /dev/null >/dev/null";
  if (std::system(cmd.c_str()) != 0) return 1;
  double script_ms = since(t0);

  Counter ev;
  Runtime rt;
  App app(ev, rt);
  pty::Ptys ptys;
  pty::SpawnArgs a;
  a.program = "cat";
  a.args = std::vector<std::string>{file};
  t0 = std::chrono::steady_clock::now();
  auto id = pty::spawn(app, ptys, a);
  while (!ev.ended) std::this_thread::sleep_for(std::chrono::microseconds(200));
  // Time from spawn until the pty-exit event is seen, polled every 200 µs.
  double ours = since(t0);
  pty::kill(ptys, id);
  std::printf("native terminal, cat %s\n  script -q -c cat > /dev/null: %.0f ms\n", file.c_str(), script_ms);
  std::printf("  pty events (base64 + JSON text): %.0f ms, %zu events, %.1f MB of event text  (ratio %.2f)\n", ours,
              ev.events.load(), ev.bytes.load() / 1e6, ours / script_ms);
  return 0;
}
