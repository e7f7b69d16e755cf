// Prints the native command table as the program registers it: one JSON
// record per command with its argument keys and the thread it runs on. The
// page's contract test (tests/js/contract.test.mjs) reads it.
#include <cstdio>

#include "core/dispatcher.hpp"
#include "core/events.hpp"
#include "core/runtime.hpp"
#include "lib/compose.hpp"

int main() {
  using namespace velmor;
  RecordingEvents events;
  Runtime runtime;
  App app{events, runtime};
  Dispatcher d{app};
  velmor_lib::register_all_commands(d, velmor_lib::ShellParts{});
  // A JSON array, one command per line.
  const char* sep = "[\n";
  for (const auto& [name, cmd] : d.commands()) {
    Json rec = {{"name", name}, {"runs", cmd.runs == Runs::Main ? "main" : "runtime"}, {"keys", cmd.keys}};
    std::printf("%s%s", sep, rec.dump().c_str());
    sep = ",\n";
  }
  std::printf("\n]\n");
  return 0;
}
