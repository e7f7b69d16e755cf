#pragma once
// What every fuzz target shares: the input as text, invariant checks that
// stop the run the way a crash does, and a private home for the targets that
// read files from the configuration folder.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace fuzz {

inline std::string_view text(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

[[noreturn]] inline void failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "invariant broken at %s:%d: %s\n", file, line, what);
  std::abort();
}

// HOME and the XDG folders in a fresh temporary folder, removed at exit.
inline const std::string& private_home() {
  // Never destroyed: the exit handler that removes the folder runs after the
  // destructors of statics made later.
  static const std::string& home = *[] {
    char tpl[] = "/tmp/velmor-fuzz-XXXXXX";
    if (!mkdtemp(tpl)) std::abort();
    auto* h = new std::string(tpl);
    setenv("HOME", h->c_str(), 1);
    setenv("XDG_CONFIG_HOME", (*h + "/.config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (*h + "/.cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (*h + "/.local/share").c_str(), 1);
    setenv("GIO_USE_VFS", "local", 1);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(private_home(), ec);
    });
    return h;
  }();
  return home;
}

}  // namespace fuzz

#define FUZZ_CHECK(cond)                                    \
  do {                                                      \
    if (!(cond)) ::fuzz::failed(#cond, __FILE__, __LINE__); \
  } while (0)
