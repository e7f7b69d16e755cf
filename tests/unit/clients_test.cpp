// Client profiles and their file, without a credential store: the process
// talks to a D-Bus address where nothing listens.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "clients/clients.hpp"
#include "clients/store.hpp"
#include "core/dispatcher.hpp"
#include "core/error.hpp"
#include "core/paths.hpp"
#include "support.hpp"

using namespace velmor;
using namespace velmor::clients;
using velmor::test::read_file;
using velmor::test::TempDir;
using velmor::test::write_file;

namespace {

class NoStore : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velmor-no-bus", 1);
    unsetenv("DISPLAY");
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new NoStore);

class ClientsFile : public ::testing::Test {
 protected:
  TempDir tmp;
  void SetUp() override { setenv("XDG_CONFIG_HOME", tmp.path().c_str(), 1); }
  std::string file() const { return tmp.path() + "/ch.tolvrik.velmor/clients.json"; }
  void seed(const std::string& text) {
    mkdir((tmp.path() + "/ch.tolvrik.velmor").c_str(), 0700);
    write_file(file(), text);
  }
};

Client make(std::string id, std::string name, std::string group = "") {
  Client c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.group = std::move(group);
  c.protocol = "sftp";
  c.host = "h";
  c.port = 22;
  return c;
}

using velmor::test::error_of;

const char* kOne = R"([{"id":"a","name":"A","port":22}])";

}  // namespace

TEST_F(ClientsFile, StrictReaderTable) {
  struct Case {
    const char* text;
    const char* error;  // substring of the error, or nullptr when it reads
  } cases[] = {
      {kOne, nullptr},
      {"[]", nullptr},
      {R"([{"id":"a","name":"A","port":0,"extra":[1,{"x":null}]}])", nullptr},
      {R"([{"id":"a","name":"A","port":65535,"key_file":null}])", nullptr},
      {R"([{"id":"a","name":"A","port":22,"id":"b"}])", "duplicate field `id`"},
      {R"([{"id":"a","name":"A","port":22,"x":{"k":1,"k":2}}])", "duplicate field `k`"},
      {R"([{"id":"a","name":"A"}])", "missing field `port`"},
      {R"([{"name":"A","port":1}])", "missing field `id`"},
      {R"([{"id":"a","name":null,"port":22}])", "`name`"},
      {R"([{"id":"a","name":"A","port":22,"host":null}])", "`host`"},
      {R"([{"id":"a","name":"A","port":65536}])", "`port`"},
      {R"([{"id":"a","name":"A","port":-1}])", "`port`"},
      {R"([{"id":"a","name":"A","port":22.5}])", "`port`"},
      {R"([{"id":"a","name":"A","port":"22"}])", "`port`"},
      {R"([{"id":"a","name":"A","port":22,"key_file":5}])", "`key_file`"},
      {R"({"id":"a","name":"A","port":22})", "expected a sequence"},
      {"", "parse error"},
      {"[{\"id\":\"a\",", "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    seed(c.text);
    std::string err = error_of([] { load(); });
    if (c.error) EXPECT_NE(err.find(c.error), std::string::npos) << err;
    else EXPECT_EQ(err, "");
  }
}

TEST_F(ClientsFile, MissingFileIsEmptyAndFolderIsPrivate) {
  EXPECT_TRUE(load().empty());
  struct stat st {};
  ASSERT_EQ(stat((tmp.path() + "/ch.tolvrik.velmor").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ClientsFile, WritesExactBytes) {
  save({});
  EXPECT_EQ(read_file(file()), "[]");

  Client c = make("manuel:1", "Serveur é", "Équipe");
  c.key_file = std::nullopt;
  Client d = make("x", "Ünï \"q\"");
  d.key_file = "trousseau:18bcfe56800";
  d.port = 2222;
  save({c, d});
  EXPECT_EQ(read_file(file()),
            "[\n"
            "  {\n"
            "    \"id\": \"manuel:1\",\n"
            "    \"name\": \"Serveur é\",\n"
            "    \"group\": \"Équipe\",\n"
            "    \"protocol\": \"sftp\",\n"
            "    \"host\": \"h\",\n"
            "    \"port\": 22,\n"
            "    \"user\": \"\",\n"
            "    \"path\": \"\",\n"
            "    \"key_file\": null,\n"
            "    \"local_path\": \"\",\n"
            "    \"source\": \"\",\n"
            "    \"ftp_tls\": \"\"\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"x\",\n"
            "    \"name\": \"Ünï \\\"q\\\"\",\n"
            "    \"group\": \"\",\n"
            "    \"protocol\": \"sftp\",\n"
            "    \"host\": \"h\",\n"
            "    \"port\": 2222,\n"
            "    \"user\": \"\",\n"
            "    \"path\": \"\",\n"
            "    \"key_file\": \"trousseau:18bcfe56800\",\n"
            "    \"local_path\": \"\",\n"
            "    \"source\": \"\",\n"
            "    \"ftp_tls\": \"\"\n"
            "  }\n"
            "]");
  // Read back as written; an unknown key disappears with the next write.
  seed(R"([{"id":"a","name":"A","port":22,"zzz":1}])");
  set_ftp_tls("a", "aucun");
  EXPECT_EQ(read_file(file()).find("zzz"), std::string::npos);
  EXPECT_EQ(load().at(0).ftp_tls, "aucun");
}

TEST_F(ClientsFile, SortTable) {
  // name, group in input order; expected order of names after sorting.
  std::vector<Client> list = {
      make("1", "z", "b"),   make("2", "Z", "b"),    make("3", "a", "b"),   make("4", "x", "A"),
      make("5", "y", ""),    make("6", "Éric", "g"), make("7", "eve", "g"), make("8", "ΣΑΣ", "g"),
      make("9", "σας", "g"), make("10", "ẞ", "g"),   make("11", "ß", "g"),
  };
  clients::sort(list);
  std::vector<std::string> ids;
  for (auto& c : list) ids.push_back(c.id);
  // "" < "a" < "b" < "g"; within b: a, then z and Z in their earlier order;
  // within g: "eve" < "ß" (U+00DF) < "éric" (U+00E9) < "σας" (Greek), and
  // ẞ lowers to ß and keeps its place before it; ΣΑΣ lowers with a final
  // sigma, equal to σας.
  EXPECT_EQ(ids, (std::vector<std::string>{"5", "4", "3", "1", "2", "7", "10", "11", "6", "8", "9"}));
}

TEST_F(ClientsFile, SaveValidationTable) {
  struct Case {
    const char* protocol;
    const char* name;
    const char* host;
    const char* local;
    uint16_t port;
    const char* error;
    uint16_t port_after;
    const char* host_after;
  } cases[] = {
      {"sftp", "  ", "h", "", 0, "Le nom est obligatoire.", 0, ""},
      {"SFTP", "n", "h", "", 0, "Protocole inconnu", 0, ""},
      {"sftp", "n", " \t", "", 0, "L'hôte du serveur est obligatoire.", 0, ""},
      {"ftp", "n", "", "", 0, "L'hôte du serveur est obligatoire.", 0, ""},
      {"", "n", "h", "  ", 0, "Indiquez un dossier local, un serveur, ou les deux.", 0, ""},
      {"sftp", "n", " h ", "", 0, nullptr, 22, "h"},
      {"ftp", "n", "h", "", 0, nullptr, 21, "h"},
      {"ftp", "n", "h", "", 2222, nullptr, 2222, "h"},
      {"", "n", "h", "/tmp", 0, nullptr, 22, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.protocol) + "/" + c.name + "/" + c.host);
    Client cl;
    cl.name = c.name;
    cl.protocol = c.protocol;
    cl.host = c.host;
    cl.local_path = c.local;
    cl.port = c.port;
    std::vector<Client> out;
    std::string err = error_of([&] { out = client_save(cl, std::nullopt); });
    if (c.error) {
      EXPECT_EQ(err, c.error);
      continue;
    }
    ASSERT_EQ(err, "");
    auto it = std::find_if(out.begin(), out.end(), [&](const Client& x) { return x.id == out.back().id; });
    ASSERT_NE(it, out.end());
    const Client& saved = out.back();
    EXPECT_EQ(saved.port, c.port_after);
    EXPECT_EQ(saved.host, c.host_after);
    EXPECT_EQ(saved.id.rfind("manuel:", 0), 0u);
    EXPECT_EQ(saved.source, "manuel");
    clients::save({});
  }
}

TEST_F(ClientsFile, SaveReplacesInPlaceAndSorts) {
  auto a = client_save(make("", " beta "), std::nullopt);
  usleep(2000);
  auto b = client_save(make("", "alpha"), std::nullopt);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].name, "alpha");
  EXPECT_EQ(b[1].name, "beta");
  EXPECT_NE(b[0].id, b[1].id);
  Client edit = b[1];
  edit.name = "aaa";
  edit.source = "ssh";
  auto c = client_save(edit, std::nullopt);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].id, edit.id);
  EXPECT_EQ(c[0].source, "ssh");
  EXPECT_EQ(load().size(), 2u);
}

TEST_F(ClientsFile, KeyStoreIdsRefused) {
  seed(kOne);
  std::string before = read_file(file());
  EXPECT_NE(error_of([] { client_save(make("cle:18bcfe56800", "n"), std::nullopt); }), "");
  EXPECT_NE(error_of([] { merge({make("ok", "n"), make("cle:1", "m")}); }), "");
  EXPECT_NE(error_of([] { password_set("cle:1", "x"); }), "");
  EXPECT_FALSE(password_get("cle:1").has_value());
  EXPECT_EQ(read_file(file()), before);
}

TEST_F(ClientsFile, DeleteAndFtpTls) {
  seed(R"([{"id":"a","name":"A","port":22},{"id":"b","name":"B","port":22},{"id":"a","name":"A2","port":22}])");
  auto left = client_delete("a");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, "b");
  client_delete("unknown");
  EXPECT_EQ(load().size(), 1u);

  EXPECT_EQ(error_of([] { client_set_ftp_tls("b", "Aucun"); }), "Mode de chiffrement inconnu");
  client_set_ftp_tls("b", "sans-verif");
  EXPECT_EQ(load()[0].ftp_tls, "sans-verif");
  client_set_ftp_tls("b", "");
  EXPECT_EQ(load()[0].ftp_tls, "");
  client_set_ftp_tls("nobody", "aucun");
  EXPECT_EQ(load()[0].ftp_tls, "");
}

TEST_F(ClientsFile, MergeKeepsTlsAndLocalPathWhenImportLeavesThemEmpty) {
  Client old = make("ssh:h", "old");
  old.ftp_tls = "verifie";
  old.local_path = "/home/x";
  old.key_file = "/k";
  save({old});
  Client imp = make("ssh:h", "new");
  imp.user = "u";
  Client other = make("ssh:z", "another");
  auto [n, list] = merge({imp, other});
  EXPECT_EQ(n, 2u);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "another");
  EXPECT_EQ(list[1].name, "new");
  EXPECT_EQ(list[1].ftp_tls, "verifie");
  EXPECT_EQ(list[1].local_path, "/home/x");
  EXPECT_EQ(list[1].user, "u");
  EXPECT_FALSE(list[1].key_file.has_value());
}

TEST_F(ClientsFile, CrashBetweenWriteAndRenameLeavesOldList) {
  seed(kOne);
  std::string before = read_file(file());
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    velmor::clients::testing::set_before_rename([](const std::string&) { raise(SIGKILL); });
    try {
      save({make("b", "B"), make("c", "C")});
    } catch (...) {
    }
    _exit(0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(WTERMSIG(st), SIGKILL);
  EXPECT_EQ(read_file(file()), before);
  ASSERT_EQ(load().size(), 1u);
  // The next save still works beside the leftover temporary file.
  save({make("b", "B")});
  EXPECT_EQ(load().at(0).id, "b");
}

TEST_F(ClientsFile, FailedWriteLeavesOldList) {
  seed(kOne);
  std::string before = read_file(file());
  // A full disk: the write fails half-way.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {
      16, 16
    };
    setrlimit(RLIMIT_FSIZE, &lim);
    try {
      save({make("b", "B")});
    } catch (const Error&) {
      _exit(3);
    }
    _exit(0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 3);
  EXPECT_EQ(read_file(file()), before);
}

TEST_F(ClientsFile, KeepsModeOfExistingFile) {
  seed(kOne);
  chmod(file().c_str(), 0640);
  save({make("b", "B")});
  struct stat st {};
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(ClientsFile, ConcurrentChangesAreNotLost) {
  seed("[]");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      Client c = make("t" + std::to_string(t), "n" + std::to_string(t));
      merge({c});
      set_ftp_tls(c.id, "aucun");
    });
  for (auto& th : threads) th.join();
  auto list = load();
  ASSERT_EQ(list.size(), 8u);
  for (auto& c : list) EXPECT_EQ(c.ftp_tls, "aucun");
}

TEST_F(ClientsFile, MigrationCopiesOnlyMissingFiles) {
  std::string earlier = tmp.path() + "/ch.kelvaran.app";
  ASSERT_EQ(mkdir(earlier.c_str(), 0755), 0);
  write_file(earlier + "/clients.json", kOne);
  chmod((earlier + "/clients.json").c_str(), 0604);
  write_file(earlier + "/cles.json", "[\"old\"]");
  write_file(earlier + "/agents.json", "[\"old agents\"]");
  // cles.json already present in the current folder: left alone.
  seed("[]");
  unlink(file().c_str());
  write_file(tmp.path() + "/ch.tolvrik.velmor/cles.json", "[]");

  migrate_config();
  EXPECT_EQ(read_file(file()), kOne);
  struct stat st {};
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0604u);
  EXPECT_EQ(read_file(tmp.path() + "/ch.tolvrik.velmor/cles.json"), "[]");
  EXPECT_EQ(read_file(tmp.path() + "/ch.tolvrik.velmor/agents.json"), "[\"old agents\"]");
  EXPECT_EQ(read_file(earlier + "/clients.json"), kOne);

  // A second start changes nothing, even when the earlier files change.
  write_file(earlier + "/clients.json", "[]");
  migrate_config();
  EXPECT_EQ(read_file(file()), kOne);
}

TEST_F(ClientsFile, MigrationCreatesPrivateFolder) {
  std::string earlier = tmp.path() + "/ch.kelvaran.app";
  ASSERT_EQ(mkdir(earlier.c_str(), 0755), 0);
  write_file(earlier + "/clients.json", kOne);
  migrate_config();
  struct stat st {};
  ASSERT_EQ(stat((tmp.path() + "/ch.tolvrik.velmor").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(read_file(file()), kOne);
}

TEST_F(ClientsFile, WithoutCredentialStore) {
  EXPECT_FALSE(client_has_password("manuel:1"));
  EXPECT_FALSE(password_get("manuel:1").has_value());
  client_forget_password("manuel:1");
  std::string err = error_of([] { password_set("manuel:1", "pw"); });
  EXPECT_EQ(err.rfind("Platform failure: ", 0), 0u) << err;

  // The list is written before the password fails; an empty password forgets
  // (and failures to forget are ignored).
  Client c = make("", "n");
  err = error_of([&] { client_save(c, std::string("secret")); });
  EXPECT_EQ(err.rfind("Platform failure: ", 0), 0u) << err;
  EXPECT_EQ(load().size(), 1u);
  EXPECT_EQ(error_of([&] { client_save(load()[0], std::string()); }), "");
  EXPECT_EQ(error_of([] { client_delete(load()[0].id); }), "");
}

TEST_F(ClientsFile, CommandsThroughTheDispatcher) {
  velmor::test::TestApp t;
  Dispatcher d(t.app);
  register_commands(d);
  auto call = [&](const char* name, Json args) {
    EXPECT_EQ(d.runs(name), Runs::Runtime) << name << " would run on the main thread";
    return velmor::test::call(d, name, std::move(args));
  };
  auto a = call("client_save", Json{{"client", Json{{"id", ""}, {"name", "n"}, {"protocol", "ftp"}, {"host", "h"}}}});
  EXPECT_EQ(a.kind, Answer::Kind::Error);
  EXPECT_NE(a.text.find("missing field `port`"), std::string::npos) << a.text;
  a = call("client_save",
           Json{{"client", Json{{"id", ""}, {"name", "n"}, {"protocol", "ftp"}, {"host", "h"}, {"port", 0}}},
                {"password", nullptr}});
  ASSERT_EQ(a.kind, Answer::Kind::Json) << a.text;
  auto list = Json::parse(a.text);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["port"], 21);
  // Records keep their declared key order.
  std::vector<std::string> keys;
  for (auto it = list[0].begin(); it != list[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "group", "protocol", "host", "port", "user", "path",
                                            "key_file", "local_path", "source", "ftp_tls"}));
  a = call("client_set_ftp_tls", Json{{"clientId", list[0]["id"]}, {"mode", "Aucun"}});
  EXPECT_EQ(a.text, "Mode de chiffrement inconnu");
  a = call("clients_list", Json::object());
  EXPECT_EQ(Json::parse(a.text).size(), 1u);
  a = call("client_has_password", Json{{"clientId", "x"}});
  EXPECT_EQ(a.text, "false");
}
