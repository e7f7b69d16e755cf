// The start command of SSH terminals, run by a real POSIX shell: hostile
// folder names stay folder names.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "sshterm/sshterm.hpp"
#include "support.hpp"

using namespace velmor;
namespace t = velmor::test;

TEST(SshTermStart, ExactText) {
  EXPECT_EQ(sshterm::start_command(std::nullopt), std::nullopt);
  EXPECT_EQ(sshterm::start_command(std::string()), std::nullopt);
  EXPECT_EQ(sshterm::start_command(std::string("/srv/www")), "cd '/srv/www' 2>/dev/null; exec \"$SHELL\" -l");
  EXPECT_EQ(sshterm::start_command(std::string("/srv/it's")), "cd '/srv/it'\\''s' 2>/dev/null; exec \"$SHELL\" -l");
}

TEST(SshTermStart, ShellStartsInTheFolderWhateverItsName) {
  t::TempDir d;
  // SHELL stands for the login shell: it reports where it started and how
  t::write_file(d / "fake-shell", "#!/bin/sh\nprintf '%s|%s' \"$PWD\" \"$*\"\n");
  chmod((d / "fake-shell").c_str(), 0755);
  t::write_file(d / "canary", "");
  for (std::string name :
       {"a'b; rm -rf ~", "$(touch pwned)", "`touch pwned`", "x\" ; touch pwned ; \"", "-n", "sp ace"}) {
    std::string dir = d / name;
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << name;
    auto cmd = sshterm::start_command(dir);
    ASSERT_TRUE(cmd);
    std::string script = d / "run.sh";
    t::write_file(script, *cmd);
    std::string out;
    EXPECT_EQ(
        t::sh("cd '" + d.path() + "' && HOME=" + d.path() + " SHELL=" + (d / "fake-shell") + " sh " + script, &out), 0);
    EXPECT_EQ(out, dir + "|-l") << name;
    struct stat st;
    EXPECT_EQ(stat((d / "canary").c_str(), &st), 0) << name;
    EXPECT_NE(stat((d / "pwned").c_str(), &st), 0) << name;
    EXPECT_NE(stat((dir + "/pwned").c_str(), &st), 0) << name;
  }
  // a folder that does not exist: the shell starts where it is, with no error text
  auto cmd = sshterm::start_command(d / "missing");
  t::write_file(d / "run.sh", *cmd + " 2>&1");
  std::string out;
  EXPECT_EQ(t::sh("cd '" + d.path() + "' && SHELL=" + (d / "fake-shell") + " sh " + (d / "run.sh") + " 2>&1", &out), 0);
  EXPECT_EQ(out, d.path() + "|-l");
}
