// Reading the host entries of ~/.ssh/config.
#include <gtest/gtest.h>

#include <cstdlib>

#include "import/ssh_hosts.hpp"
#include "support.hpp"

using namespace velmor;
using velmor::import::ssh_config;

namespace {

TEST(SshConfig, BlocksAliasesAndKeywords) {
  std::string text =
      "# comment\r\n"
      "User ignored-before-any-host\n"
      "Host web db *.corp !bad lo?al\n"
      "  HostName \"10.0.0.5\"\r\n"
      "  user alice\n"
      "  Port=+2200\n"
      "  IdentityFile ~/.ssh/web_key\n"
      "  IdentityFile ~/.ssh/second\n"
      "\n"
      "Host plain\n"
      "  Port 99999\n"
      "  IdentityFile = \"/abs/key\"\n"
      "Match host foo\n"
      "  User matched\n"
      "host Other\n"
      "\tHOSTNAME other.example\n";
  auto hosts = ssh_config(text, "/home/me");
  ASSERT_EQ(hosts.size(), 4u);

  EXPECT_EQ(hosts[0].id, "ssh:web");
  EXPECT_EQ(hosts[0].name, "web");
  EXPECT_EQ(hosts[0].group, "Configuration SSH");
  EXPECT_EQ(hosts[0].protocol, "sftp");
  EXPECT_EQ(hosts[0].source, "ssh");
  EXPECT_EQ(hosts[0].host, "10.0.0.5");
  EXPECT_EQ(hosts[0].user, "alice");
  EXPECT_EQ(hosts[0].port, 2200);
  EXPECT_EQ(hosts[0].key_file, std::optional<std::string>("/home/me/.ssh/web_key"));  // the first one
  EXPECT_EQ(hosts[0].path, "");
  // Every alias of a block gets the block's settings.
  EXPECT_EQ(hosts[1].name, "db");
  EXPECT_EQ(hosts[1].host, "10.0.0.5");
  EXPECT_EQ(hosts[1].user, "alice");

  EXPECT_EQ(hosts[2].name, "plain");
  EXPECT_EQ(hosts[2].host, "plain");  // no HostName: the alias
  EXPECT_EQ(hosts[2].port, 22);       // not a 16-bit number
  EXPECT_EQ(hosts[2].user, "");       // Match ended the block
  EXPECT_EQ(hosts[2].key_file, std::optional<std::string>("/abs/key"));

  EXPECT_EQ(hosts[3].name, "Other");
  EXPECT_EQ(hosts[3].host, "other.example");
  EXPECT_EQ(hosts[3].key_file, std::nullopt);
}

TEST(SshConfig, MissingOrUnreadableFileIsEmpty) {
  test::TempDir home;
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  setenv("HOME", home.path().c_str(), 1);
  EXPECT_TRUE(import::ssh_hosts().empty());  // no .ssh folder
  test::sh("mkdir -p '" + home / ".ssh/config" + "'");
  EXPECT_TRUE(import::ssh_hosts().empty());  // a folder, not a file
  test::sh("rmdir '" + home / ".ssh/config" + "'");
  test::write_file(home / ".ssh/config", "Host a\n IdentityFile ~/k\n");
  auto hosts = import::ssh_hosts();
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].key_file, std::optional<std::string>(home.path() + "/k"));
  setenv("HOME", saved.c_str(), 1);
}

}  // namespace
