// The descriptor owner and the launcher every module shares.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "core/fd.hpp"
#include "core/spawn.hpp"

using namespace velmor;

namespace {

// F_GETFD fails with -1 for a descriptor that is not open, so this reports whether an Fd has
// already closed the number it held.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Gives a real descriptor that only the caller owns: the read end of a fresh close-on-exec pipe,
// with the write end closed at once. On failure it returns -1, which the callers' ASSERT_GE(fd, 0)
// rejects.
int read_end() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  ::close(p[1]);
  return p[0];
}

}  // namespace

// Each move leaves its source invalid, so a and b must not close fd when they are destroyed. Only
// c does, and only when the block ends, which is why fd is still open inside it.
TEST(Fd, TheLastOwnerClosesOnce) {
  int fd = read_end();
  ASSERT_GE(fd, 0);
  {
    Fd a(fd);
    Fd b(std::move(a));
    EXPECT_FALSE(a.valid());
    Fd c;
    c = std::move(b);
    EXPECT_FALSE(b.valid());
    EXPECT_EQ(c.get(), fd);
    EXPECT_TRUE(is_open(fd));
  }
  // All three owners have now been destroyed, and the single close came from c.
  EXPECT_FALSE(is_open(fd));
}

// release hands the number back without closing it. reset closes the old descriptor and takes the
// new one. close returns 0 and leaves the Fd empty, and a second close on an empty Fd also returns
// 0.
TEST(Fd, ReleaseHandsOnResetAndCloseEnd) {
  int kept = read_end(), dropped = read_end(), replaced = read_end();
  ASSERT_GE(kept, 0);
  ASSERT_GE(dropped, 0);
  ASSERT_GE(replaced, 0);
  {
    Fd a(kept);
    EXPECT_EQ(a.release(), kept);
    Fd b(replaced);
    b.reset(dropped);
    EXPECT_FALSE(is_open(replaced));
    EXPECT_EQ(b.close(), 0);
    EXPECT_FALSE(b.valid());
    EXPECT_FALSE(is_open(dropped));
    EXPECT_EQ(b.close(), 0);  // nothing held: nothing closed
  }
  // kept was released from a, so a's destructor left it open. The test must close it itself.
  EXPECT_TRUE(is_open(kept));
  ::close(kept);
}

namespace {

struct Ran {
  int rc = -1;
  std::string out;
};

// The child's standard output whole, once it has ended.
Ran run(Spawn s) {
  Ran r;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return r;
  Fd from(p[0]), to(p[1]);
  s.out = to.get();
  pid_t pid = -1;
  r.rc = spawn(s, pid);
  to.reset();
  if (r.rc != 0) return r;
  char buf[4096];
  for (ssize_t n; (n = ::read(from.get(), buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    r.out.append(buf, size_t(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return r;
}

Spawn sh(const std::string& script) {
  Spawn s;
  s.program = "/bin/sh";
  s.args = {"-c", script};
  return s;
}

}  // namespace

TEST(Spawn, SessionEnvironmentAndFolderAsAsked) {
  ::setenv("VELMOR_SPAWN_PROBE", "inherited", 1);
  const std::string own_session = std::to_string(::getsid(0));
  struct Case {
    const char* what;
    Spawn s;
    std::string out;
  };
  Spawn alone = sh("[ \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$ ] && echo leader");
  alone.session = true;
  Spawn given = sh("echo \"${VELMOR_SPAWN_PROBE-absent} $A\"");
  given.env = std::vector<std::string>{"A=1"};
  Spawn moved = sh("pwd");
  moved.dir = "/";
  Case cases[] = {
      {"new session", alone, "leader\n"},
      {"same session", sh("cut -d' ' -f6 /proc/$$/stat"), own_session + "\n"},
      {"environment inherited", sh("echo \"$VELMOR_SPAWN_PROBE\""), "inherited\n"},
      {"environment given", given, "absent 1\n"},
      {"folder", moved, "/\n"},
      {"stdin and stderr on the null device", sh("readlink /proc/self/fd/0 /proc/self/fd/2"), "/dev/null\n/dev/null\n"},
  };
  for (auto& c : cases) {
    Ran r = run(c.s);
    EXPECT_EQ(r.rc, 0) << c.what;
    EXPECT_EQ(r.out, c.out) << c.what;
  }
  ::unsetenv("VELMOR_SPAWN_PROBE");
}

TEST(Spawn, AMissingProgramIsTheSystemsError) {
  Spawn s;
  s.program = "/nonexistent/velmor-probe";
  EXPECT_EQ(run(s).rc, ENOENT);
}
