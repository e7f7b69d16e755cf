#pragma once
// Starting a helper program (an assistant's probe, a panel's command) without
// handing it anything of the application's: only the descriptors it is given
// as 0, 1 and 2, every signal at its default and none blocked. The terminal
// starts its shells itself (a controlling terminal needs its own fork).
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace velmor {

struct Spawn {
  std::string program;                          // a path: no search along PATH
  std::vector<std::string> args;                // without the program's own name
  std::optional<std::vector<std::string>> env;  // NAME=VALUE; none: the application's own
  std::string dir;                              // empty: the application's own
  int in = -1, out = -1, err = -1;              // become 0, 1, 2; -1: the null device
  bool session = false;                         // a new session: no terminal, its own process group
};

// Starts the child; posix_spawn's error number, 0 when it started (its id in
// `pid`).
int spawn(const Spawn& s, pid_t& pid);

}  // namespace velmor
