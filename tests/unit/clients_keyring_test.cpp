// Client passwords against a real Secret Service (private gnome-keyring).
#include <gtest/gtest.h>

#include <cstdlib>

#include "clients/clients.hpp"
#include "clients/keyring.hpp"
#include "core/error.hpp"
#include "support.hpp"

using namespace velmor;
using namespace velmor::clients;
using velmor::test::sh;
using velmor::test::TempDir;

namespace {

// Items of (service, account) as the store itself lists them.
int items(const std::string& service, const std::string& account) {
  std::string out;
  sh("secret-tool search --all service '" + service + "' username '" + account + "' 2>&1", &out);
  int n = 0;
  size_t p = 0;
  while (p < out.size()) {
    size_t e = out.find('\n', p);
    if (e == std::string::npos) e = out.size();
    if (out.compare(p, 2, "[/") == 0) ++n;
    p = e + 1;
  }
  return n;
}

std::string lookup(const std::string& service, const std::string& account) {
  std::string out;
  if (sh("secret-tool lookup service '" + service + "' username '" + account + "'", &out) != 0) return "<none>";
  return out;
}

void seed(const std::string& service, const std::string& account, const std::string& secret) {
  ASSERT_EQ(sh("printf %s '" + secret + "' | secret-tool store --label=seed service '" + service + "' username '" +
               account + "'"),
            0);
}

class Passwords : public ::testing::Test {
 protected:
  TempDir tmp;
  void SetUp() override {
    unsetenv("DISPLAY");  // an unlock prompt must fail, not wait
    setenv("XDG_CONFIG_HOME", tmp.path().c_str(), 1);
  }
  static std::string fresh_id() {
    static int n = 0;
    return "manuel:" + std::to_string(getpid()) + "-" + std::to_string(++n);
  }
};

Client make(std::string id, std::string name) {
  Client c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.protocol = "sftp";
  c.host = "h";
  return c;
}

}  // namespace

TEST_F(Passwords, StoreTwiceLeavesOneItemAndExactBytes) {
  auto id = fresh_id();
  password_set(id, " first ");
  password_set(id, "  sécret pass  ");
  EXPECT_EQ(items("velmor", id), 1);
  EXPECT_EQ(password_get(id), std::optional<std::string>("  sécret pass  "));
  EXPECT_EQ(lookup("velmor", id), "  sécret pass  ");
}

TEST_F(Passwords, ReplacesAnItemAnotherProgramStored) {
  auto id = fresh_id();
  seed("velmor", id, "from-elsewhere");
  password_set(id, "mine");
  EXPECT_EQ(items("velmor", id), 1);
  EXPECT_EQ(lookup("velmor", id), "mine");
}

TEST_F(Passwords, MovesEntryOfTheEarlierService) {
  auto id = fresh_id();
  seed("kel-varan", id, "old pw");
  EXPECT_TRUE(client_has_password(id));
  EXPECT_EQ(items("kel-varan", id), 0);
  EXPECT_EQ(items("velmor", id), 1);
  EXPECT_EQ(lookup("velmor", id), "old pw");
  EXPECT_EQ(password_get(id), std::optional<std::string>("old pw"));
  EXPECT_EQ(items("velmor", id), 1);
}

TEST_F(Passwords, CurrentEntryWinsOverEarlierOne) {
  auto id = fresh_id();
  seed("kel-varan", id, "old");
  password_set(id, "new");
  EXPECT_EQ(password_get(id), std::optional<std::string>("new"));
  EXPECT_EQ(items("kel-varan", id), 1);  // untouched
  client_forget_password(id);
  EXPECT_EQ(items("kel-varan", id), 0);
  EXPECT_EQ(items("velmor", id), 0);
  EXPECT_FALSE(client_has_password(id));
  client_forget_password(id);  // nothing left: still fine
}

TEST_F(Passwords, SaveAndDeleteClient) {
  auto list = client_save(make("", "n"), std::string("pw1"));
  std::string id = list.at(0).id;
  EXPECT_EQ(password_get(id), std::optional<std::string>("pw1"));
  // null leaves the password, "" forgets it.
  client_save(list[0], std::nullopt);
  EXPECT_EQ(password_get(id), std::optional<std::string>("pw1"));
  client_save(list[0], std::string());
  EXPECT_FALSE(password_get(id).has_value());

  client_save(list[0], std::string("pw2"));
  seed("kel-varan", id, "old");
  EXPECT_TRUE(client_delete(id).empty());
  EXPECT_EQ(items("velmor", id), 0);
  EXPECT_EQ(items("kel-varan", id), 0);
}

TEST_F(Passwords, KeyStoreAccountsAreNotClientPasswords) {
  seed("velmor", "cle:abc", "-----BEGIN OPENSSH PRIVATE KEY-----");
  EXPECT_FALSE(password_get("cle:abc").has_value());
  EXPECT_FALSE(client_has_password("cle:abc"));
  client_forget_password("cle:abc");
  EXPECT_EQ(items("velmor", "cle:abc"), 1);
  client_delete("cle:abc");
  EXPECT_EQ(items("velmor", "cle:abc"), 1);
  keyring::remove("velmor", "cle:abc");
}
