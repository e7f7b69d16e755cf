// A credential store that is there but locked (and no prompt can unlock it).
#include <gtest/gtest.h>

#include <cstdlib>

#include "cles/cles.hpp"
#include "clients/clients.hpp"
#include "core/error.hpp"
#include "support.hpp"

using namespace velmor;
using velmor::test::sh;
using velmor::test::TempDir;

namespace {
using velmor::test::error_of;
}  // namespace

TEST(LockedStore, TextsAndFallbacks) {
  unsetenv("DISPLAY");  // the unlock prompt cannot show: it fails at once
  TempDir tmp;
  setenv("XDG_CONFIG_HOME", tmp.path().c_str(), 1);
  clients::password_set("manuel:1", "pw");
  ASSERT_EQ(clients::password_get("manuel:1"), std::optional<std::string>("pw"));
  ASSERT_EQ(sh("ssh-keygen -q -t ed25519 -N '' -C '' -f " + tmp.path() + "/id_ed25519"), 0);

  ASSERT_EQ(sh("gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
               "--method org.freedesktop.Secret.Service.Lock \"['/org/freedesktop/secrets/collection/login']\" "
               ">/dev/null"),
            0);

  const std::string prefix = "Couldn't access platform storage: ";
  std::string err = error_of([] { clients::password_set("manuel:1", "other"); });
  EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
  err = error_of([] { clients::password_set("manuel:new", "other"); });
  EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
  EXPECT_FALSE(clients::password_get("manuel:1").has_value());
  EXPECT_FALSE(clients::client_has_password("manuel:1"));
  clients::client_forget_password("manuel:1");

  clients::Client c;
  c.name = "n";
  c.protocol = "sftp";
  c.host = "h";
  err = error_of([&] { clients::client_save(c, std::string("pw")); });
  EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
  EXPECT_EQ(clients::load().size(), 1u);  // the list was written first

  err = error_of([&] { cles::ssh_key_import(tmp.path() + "/id_ed25519", std::nullopt); });
  EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
  EXPECT_TRUE(cles::list().empty());
  EXPECT_EQ(cles::load("anything"), nullptr);
}
