#include "core/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

extern char** environ;

namespace velmor {

int spawn(const Spawn& s, pid_t& pid) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t at;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&at);
  if (s.in >= 0) posix_spawn_file_actions_adddup2(&fa, s.in, 0);
  else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (s.out >= 0) posix_spawn_file_actions_adddup2(&fa, s.out, 1);
  else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (s.err >= 0) posix_spawn_file_actions_adddup2(&fa, s.err, 2);
  else posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Nothing the application holds open (sockets, other children's pipes) leaks in.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!s.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, s.dir.c_str());

  // The application ignores SIGPIPE and may block signals in its threads: the
  // child starts with every disposition at its default and nothing blocked.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&at, &all);
  posix_spawnattr_setsigmask(&at, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (s.session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&at, flags);

  std::vector<char*> argv, envp;
  argv.push_back(const_cast<char*>(s.program.c_str()));
  for (const auto& a : s.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  if (s.env) {
    for (const auto& v : *s.env) envp.push_back(const_cast<char*>(v.c_str()));
    envp.push_back(nullptr);
  }
  int rc = ::posix_spawn(&pid, s.program.c_str(), &fa, &at, argv.data(), s.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  return rc;
}

}  // namespace velmor
