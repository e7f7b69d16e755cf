// The SSH key store: keys made by ssh-keygen at test time, secrets in a private
// keyring, authentication against a private sshd on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

#include "cles/cles.hpp"
#include "clients/keyring.hpp"
#include "core/dispatcher.hpp"
#include "core/error.hpp"
#include "sshd_server.hpp"
#include "support.hpp"

using namespace velmor;
using velmor::test::read_file;
using velmor::test::sh;
using velmor::test::TempDir;
using velmor::test::write_file;

namespace {

constexpr const char* kUser = "velmortest";

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new velmor::test::SshdEnvironment(kUser, "Test-Pass-123"));
velmor::test::SshdServer& sshd() { return velmor::test::SshdEnvironment::server(); }

bool authenticates(const cles::Key& key) {
  ssh_session s = ssh_new();
  unsigned int port = static_cast<unsigned int>(sshd().port);
  bool no = false;
  ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_USER, kUser);
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  bool ok = ssh_connect(s) == SSH_OK && ssh_userauth_publickey(s, nullptr, key.get()) == SSH_AUTH_SUCCESS;
  ssh_disconnect(s);
  ssh_free(s);
  return ok;
}

using velmor::test::error_of;

std::string first_words(const std::string& line, int n) {
  std::string out;
  size_t p = 0;
  for (int i = 0; i < n; ++i) {
    size_t e = line.find_first_of(" \n", p);
    if (i) out += " ";
    out += line.substr(p, e - p);
    if (e == std::string::npos) break;
    p = e + 1;
  }
  return out;
}

std::string secret_of(const std::string& id) {
  std::string out;
  if (sh("secret-tool lookup service velmor username cle:" + id, &out) != 0) return "";
  return out;
}

class KeyStore : public ::testing::Test {
 protected:
  TempDir tmp;
  void SetUp() override {
    setenv("XDG_CONFIG_HOME", tmp.path().c_str(), 1);
    unsetenv("DISPLAY");
  }
  std::string keygen(const std::string& name, const std::string& type, const std::string& format,
                     const std::string& pass, const std::string& comment) {
    std::string path = tmp.path() + "/" + name;
    std::string cmd = "ssh-keygen -q -t " + type + (format.empty() ? "" : " -m " + format) + " -N '" + pass + "' -C '" +
                      comment + "' -f " + path;
    EXPECT_EQ(sh(cmd), 0) << cmd;
    return path;
  }
};

}  // namespace

TEST_F(KeyStore, ImportMatrix) {
  const std::string pass = "correct horse";
  for (std::string type : {"ed25519", "ecdsa", "rsa"})
    for (std::string format : {"", "PEM"})
      for (bool encrypted : {false, true}) {
        std::string name = "k_" + type + "_" + (format.empty() ? "openssh" : format) + (encrypted ? "_enc" : "");
        SCOPED_TRACE(name);
        std::string comment = "comment " + name;
        std::string path = keygen(name, type, format, encrypted ? pass : "", comment);
        std::string pub = read_file(path + ".pub");
        std::string fp_line;
        sh("ssh-keygen -lf " + path + ".pub", &fp_line);

        if (encrypted) {
          EXPECT_EQ(error_of([&] { cles::ssh_key_import(path, std::nullopt); }), "PHRASE_SECRETE");
          EXPECT_EQ(error_of([&] { cles::ssh_key_import(path, std::string()); }), "PHRASE_SECRETE");
          EXPECT_EQ(error_of([&] { cles::ssh_key_import(path, std::string("wrong pass")); }), "PHRASE_SECRETE_REFUSEE");
          EXPECT_TRUE(cles::list().empty() || cles::list().back().name != comment);
        }
        auto before = cles::list().size();
        cles::KeyInfo info;
        ASSERT_EQ(error_of([&] {
                    info = cles::ssh_key_import(path, encrypted ? std::optional<std::string>(pass) : std::nullopt);
                  }),
                  "");
        EXPECT_EQ(cles::list().size(), before + 1);
        EXPECT_EQ(info.algo, first_words(pub, 1));
        EXPECT_EQ(info.fingerprint, first_words(fp_line, 2).substr(first_words(fp_line, 1).size() + 1));
        // PEM files carry no comment (ssh-keygen writes ed25519 keys in its own format anyway).
        bool has_comment = format.empty() || type == "ed25519";
        EXPECT_EQ(info.name, has_comment ? comment : name);
        EXPECT_EQ(info.id.find_first_not_of("0123456789abcdef"), std::string::npos);

        // Stored decrypted, in OpenSSH's own format, readable without a passphrase.
        std::string secret = secret_of(info.id);
        EXPECT_EQ(secret.rfind("-----BEGIN OPENSSH PRIVATE KEY-----\n", 0), 0u);
        write_file(tmp.path() + "/stored", secret);
        chmod((tmp.path() + "/stored").c_str(), 0600);
        std::string derived;
        EXPECT_EQ(sh("ssh-keygen -y -P '' -f " + tmp.path() + "/stored 2>&1", &derived), 0) << derived;
        EXPECT_EQ(first_words(derived, 2), first_words(pub, 2));

        EXPECT_EQ(cles::ssh_key_public(info.id), first_words(pub, 2) + " " + info.name);

        auto key = cles::load(info.id);
        ASSERT_NE(key, nullptr);
        write_file(sshd().path("keys/") + kUser, pub);
        EXPECT_TRUE(authenticates(key));

        // The same key again: the existing entry, nothing written.
        std::string index = read_file(tmp.path() + "/ch.tolvrik.velmor/cles.json");
        auto again = cles::ssh_key_import(path, encrypted ? std::optional<std::string>(pass) : std::nullopt);
        EXPECT_EQ(again.id, info.id);
        EXPECT_EQ(read_file(tmp.path() + "/ch.tolvrik.velmor/cles.json"), index);
      }
}

TEST_F(KeyStore, SameKeyInAnotherEncodingIsTheSameEntry) {
  std::string path = keygen("id_rsa", "rsa", "", "", "first");
  auto info = cles::ssh_key_import(path, std::nullopt);
  // Rewrite the file as encrypted PEM with another comment.
  ASSERT_EQ(sh("ssh-keygen -q -p -P '' -N 'another pass' -m PEM -f " + path + " >/dev/null"), 0);
  ASSERT_EQ(error_of([&] { cles::ssh_key_import(path, std::nullopt); }), "PHRASE_SECRETE");
  auto again = cles::ssh_key_import(path, std::string("another pass"));
  EXPECT_EQ(again.id, info.id);
  EXPECT_EQ(again.name, "first");
  EXPECT_EQ(cles::list().size(), 1u);
}

TEST_F(KeyStore, UnreadableFiles) {
  std::string notkey = tmp.path() + "/notes.txt";
  write_file(notkey, "hello, not a key\n");
  std::string err = error_of([&] { cles::ssh_key_import(notkey, std::nullopt); });
  EXPECT_EQ(err.rfind("Ce fichier n'est pas une clé privée SSH lisible : ", 0), 0u) << err;
  EXPECT_GT(err.size(), std::string("Ce fichier n'est pas une clé privée SSH lisible : ").size());
  EXPECT_EQ(error_of([&] { cles::ssh_key_import(notkey, std::string("x")); }), "PHRASE_SECRETE_REFUSEE");

  std::string bin = tmp.path() + "/bin";
  write_file(bin, std::string("\xff\xfe\x00\x01", 4));
  err = error_of([&] { cles::ssh_key_import(bin, std::nullopt); });
  EXPECT_EQ(err.rfind("Lecture de " + bin + " impossible : ", 0), 0u) << err;

  err = error_of([&] { cles::ssh_key_import(tmp.path() + "/missing", std::nullopt); });
  EXPECT_EQ(err, "Lecture de " + tmp.path() + "/missing impossible : No such file or directory");
  // The reason is the system's own, whichever step failed.
  err = error_of([&] { cles::ssh_key_import(tmp.path(), std::nullopt); });
  EXPECT_EQ(err, "Lecture de " + tmp.path() + " impossible : Is a directory");

  std::string pubonly = keygen("pubonly", "ed25519", "", "", "c") + ".pub";
  err = error_of([&] { cles::ssh_key_import(pubonly, std::nullopt); });
  EXPECT_EQ(err.rfind("Ce fichier n'est pas une clé privée SSH lisible : ", 0), 0u) << err;
  EXPECT_TRUE(cles::list().empty());
}

TEST_F(KeyStore, DefaultNames) {
  struct Case {
    const char* comment;
    const char* path;
    const char* name;
  } cases[] = {
      {"work laptop", "/x/id", "work laptop"},
      {"  spaced \t", "/x/id", "spaced"},
      {"   ", "/home/u/.ssh/id_ed25519", "id_ed25519"},
      {"", "/home/u/.ssh/id_rsa", "id_rsa"},
      {"", "/", "clé"},
      {"", "", "clé"},
      {"", "..", "clé"},
  };
  for (const auto& c : cases) EXPECT_EQ(cles::default_name(c.comment, c.path), c.name) << c.path;

  std::string path = keygen("id_ed25519", "ed25519", "", "", "   ");
  EXPECT_EQ(cles::ssh_key_import(path, std::nullopt).name, "id_ed25519");
}

TEST_F(KeyStore, IndexFileAndDeletion) {
  std::string file = tmp.path() + "/ch.tolvrik.velmor/cles.json";
  EXPECT_TRUE(cles::list().empty());
  EXPECT_TRUE(cles::ssh_key_delete("nothing").empty());
  EXPECT_EQ(read_file(file), "[]");

  auto a = cles::ssh_key_import(keygen("a", "ed25519", "", "", "a"), std::nullopt);
  usleep(2000);
  auto b = cles::ssh_key_import(keygen("b", "ecdsa", "", "", "b"), std::nullopt);
  EXPECT_EQ(read_file(file), "[\n  {\n    \"id\": \"" + a.id +
                                 "\",\n    \"name\": \"a\",\n    \"algo\": \"ssh-ed25519\",\n    \"fingerprint\": \"" +
                                 a.fingerprint + "\"\n  },\n  {\n    \"id\": \"" + b.id +
                                 "\",\n    \"name\": \"b\",\n    \"algo\": \"ecdsa-sha2-nistp256\",\n"
                                 "    \"fingerprint\": \"" +
                                 b.fingerprint + "\"\n  }\n]");

  // A secret without an index entry: the public line has no comment.
  cles::save({b});
  std::string line = cles::ssh_key_public(a.id);
  EXPECT_EQ(line.find(' '), line.rfind(' '));
  cles::save({a, b});

  auto left = cles::ssh_key_delete(a.id);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, b.id);
  EXPECT_EQ(secret_of(a.id), "");
  EXPECT_EQ(cles::load(a.id), nullptr);
  EXPECT_EQ(error_of([&] { cles::ssh_key_public(a.id); }), "Clé introuvable dans le trousseau");
  EXPECT_NE(secret_of(b.id), "");

  // A secret that does not decode is no key.
  clients::keyring::write("velmor", "cle:broken", "not a key");
  EXPECT_EQ(cles::load("broken"), nullptr);
  clients::keyring::remove("velmor", "cle:broken");
}

TEST_F(KeyStore, StrictIndexReader) {
  std::string file = tmp.path() + "/ch.tolvrik.velmor/cles.json";
  mkdir((tmp.path() + "/ch.tolvrik.velmor").c_str(), 0700);
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"([{"id":"1","name":"n","algo":"a","fingerprint":"f","x":1}])", nullptr},
      {R"([{"id":"1","name":"n","algo":"a","fingerprint":"f","id":"2"}])", "duplicate field `id`"},
      {R"([{"id":"1","name":"n","algo":"a"}])", "missing field `fingerprint`"},
      {R"([{"id":"1","name":null,"algo":"a","fingerprint":"f"}])", "`name`"},
      {R"({})", "expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(file, c.text);
    std::string err = error_of([] { cles::list(); });
    if (c.error) {
      EXPECT_NE(err.find(c.error), std::string::npos) << err;
      // Every command refuses the same way and leaves the file alone.
      EXPECT_EQ(error_of([] { cles::ssh_key_delete("1"); }), err);
      EXPECT_EQ(read_file(file), c.text);
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

TEST_F(KeyStore, Commands) {
  velmor::test::TestApp t;
  Dispatcher d(t.app);
  cles::register_commands(d);
  std::string path = keygen("cmd", "ed25519", "", "pass phrase", "cmd key");
  auto call = [&](const char* name, Json args) {
    EXPECT_EQ(d.runs(name), Runs::Runtime) << name << " would run on the main thread";
    return velmor::test::call(d, name, std::move(args));
  };
  auto a = call("ssh_key_import", Json{{"path", path}});
  EXPECT_EQ(a.kind, Answer::Kind::Error);
  EXPECT_EQ(a.text, "PHRASE_SECRETE");
  a = call("ssh_key_import", Json{{"path", path}, {"passphrase", "pass phrase"}});
  ASSERT_EQ(a.kind, Answer::Kind::Json) << a.text;
  auto info = Json::parse(a.text);
  std::vector<std::string> keys;
  for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "algo", "fingerprint"}));
  a = call("ssh_keys_list", Json::object());
  EXPECT_EQ(Json::parse(a.text).size(), 1u);
  a = call("ssh_key_public", Json{{"id", info["id"]}});
  EXPECT_EQ(Json::parse(a.text).get<std::string>().rfind("ssh-ed25519 AAAA", 0), 0u);
  a = call("ssh_key_delete", Json{{"id", info["id"]}});
  EXPECT_EQ(a.text, "[]");
}
