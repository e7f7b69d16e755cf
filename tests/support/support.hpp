#pragma once
// Helpers shared by the unit tests.
#include <glib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/app.hpp"
#include "core/dispatcher.hpp"
#include "core/events.hpp"
#include "core/runtime.hpp"

namespace velmor::test {

// A fresh folder under /tmp, removed with its content at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// HOME and the user data and cache folders in a fresh folder. GLib reads them
// once, so make it a global of the test file: trash and recent-file tests never
// touch the user's own.
struct PrivateHome {
  TempDir dir;
  PrivateHome();
};

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
// `size` pseudo-random bytes from `seed` (the same bytes for the same seed).
void write_random(const std::string& path, uint64_t size, uint64_t seed);
// The file's SHA-256 in hex, "missing" when it cannot be read.
std::string sha256_file(const std::string& path);

// Turns the default main context until pred holds or the time runs out.
bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10));

// An application handle with a recording event sink and its own runtime.
struct TestApp {
  RecordingEvents events;
  Runtime runtime;
  App app{events, runtime};
};

// Dispatches one command as the page would (from the window "main") and turns
// the main loop until it answers. Fails the test when no command has that
// name or no answer comes in time.
Answer call(Dispatcher& d, const std::string& name, Json args = Json::object(), bool raw = false,
            std::chrono::milliseconds limit = std::chrono::seconds(30));

// The text of the velmor::Error that f throws, "" when it throws none.
std::string error_of(const std::function<void()>& f);

// Runs a shell command, returns its exit status; output goes to `out` when given.
int sh(const std::string& cmd, std::string* out = nullptr);

}  // namespace velmor::test
