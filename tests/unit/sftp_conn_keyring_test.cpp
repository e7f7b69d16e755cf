// SSH connections against private OpenSSH servers on 127.0.0.1: host keys,
// the authentication chain, the registry wrapper with reconnection, liveness.
// Runs inside a private keyring (passwords and the key store).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include "cles/cles.hpp"
#include "clients/clients.hpp"
#include "sftp/commands.hpp"
#include "sftp/exec.hpp"
#include "sftp/files.hpp"
#include "sftp/known_hosts.hpp"
#include "sftp/open.hpp"
#include "sftp/transfer.hpp"
#include "sftp/wrapper.hpp"
#include "sshd_server.hpp"
#include "support.hpp"

using namespace velmor;
using namespace velmor::sftp;
using velmor::test::sh;
using velmor::test::TempDir;

namespace {

const std::string kUser = "velmorssh";
const std::string kPass = "Ssh-Test-Pass-42";

const auto& q = velmor::test::quote;

// One sshd.sh server (its own folder, host key and port).
using Server = test::SshdServer;
const std::string kFixtures = std::string(VELMOR_SOURCE_DIR) + "/tests/fixtures/";

struct Env : ::testing::Environment {
  static inline Server main;
  // SFTP answers held 4 s for paths naming "slow-answer", file bytes 20 ms a
  // piece (tests/fixtures/slow-sftp.py).
  static inline Server slow;
  static inline Server single;     // one session per connection
  static inline int kbd = 0;       // keyboard-interactive only, through PAM
  static inline std::string keys;  // folder of extra client keys

  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    main.start(kUser, kPass);
    keys = main.path("clientkeys");
    sh("mkdir -p " + q(keys));
    // An encrypted key, a key for the agent, keys for the default identity
    // files, and one the server never learns.
    sh("ssh-keygen -q -t ed25519 -N secret-phrase -C '' -f " + q(keys + "/encrypted"));
    sh("ssh-keygen -q -t ed25519 -N '' -C '' -f " + q(keys + "/agent"));
    sh("ssh-keygen -q -t ecdsa -N '' -C '' -f " + q(keys + "/id_ecdsa"));
    sh("ssh-keygen -q -t ed25519 -N '' -C '' -f " + q(keys + "/stranger"));
    sh("ssh-keygen -q -t ed25519 -N '' -C '' -f " + q(keys + "/store"));
    for (auto k : {"encrypted", "agent", "id_ecdsa", "store"}) main.authorize(keys + "/" + k + ".pub");
    kbd = main.start_kbd();
    // The subsystem runs as the SFTP user: a copy in the server's folder.
    sh("cp " + q(kFixtures + "slow-sftp.py") + " " + q(slow.path("slow-sftp.py")) + " && chmod 0755 " +
       q(slow.path("slow-sftp.py")));
    slow.env = "SSHD_SFTP=" + q(slow.path("slow-sftp.py") + " 4 20");
    slow.start(kUser, kPass);
    single.env = "SSHD_MAX_SESSIONS=1";
    single.start(kUser, kPass);
  }
  void TearDown() override {
    main.stop();
    slow.stop();
    single.stop();
  }
};
auto* const env = ::testing::AddGlobalTestEnvironment(new Env);

// A fresh HOME and configuration folder per test, no agent.
// A loopback server that accepts TCP connections and never speaks.
struct SilentServer {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  uint16_t port = 0;
  SilentServer() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    ::listen(fd, 4);
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd); }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
};

struct SshTest : ::testing::Test {
  test::TestApp t;
  TempDir home, config;
  Sftps sftps;
  std::vector<clients::Client> profiles;
  std::vector<std::function<void()>> cleanups;

  void SetUp() override {
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    unsetenv("SSH_AUTH_SOCK");
    timing() = Timing{};
  }
  void TearDown() override {
    for (auto it = cleanups.rbegin(); it != cleanups.rend(); ++it) (*it)();
    timing() = Timing{};
  }

  clients::Client& add(const std::string& id, int port, std::optional<std::string> key = std::nullopt,
                       std::string path = "") {
    clients::Client c;
    c.id = id;
    c.name = "Client " + id;
    c.protocol = "sftp";
    c.host = "127.0.0.1";
    c.port = uint16_t(port);
    c.user = kUser;
    c.path = std::move(path);
    c.key_file = std::move(key);
    profiles.push_back(c);
    save();
    return profiles.back();
  }
  void save() {
    Json arr = Json::array();
    for (auto& c : profiles) arr.push_back(Json(c));
    sh("mkdir -p " + q(config / "ch.tolvrik.velmor"));
    test::write_file(config / "ch.tolvrik.velmor/clients.json", arr.dump(2));
  }
  std::string main_key() { return Env::main.path("client_ed25519"); }
  std::string known_hosts() { return home / ".ssh/known_hosts"; }
  // An ssh-agent of our own, holding the given keys. Each on a socket of its
  // own: an agent told to stop removes its socket only once it has gone,
  // which on a loaded machine can come after the next one tries to bind.
  int agents = 0;
  void start_agent(std::vector<std::string> keyfiles) {
    std::string sock = home / ("agent-" + std::to_string(++agents) + ".sock");
    std::string out;
    sh("ssh-agent -a " + q(sock) + " -s", &out);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("SSH_AGENT_PID=(\\d+)")));
    int pid = std::stoi(m[1]);
    cleanups.push_back([pid] { ::kill(pid, SIGTERM); });
    setenv("SSH_AUTH_SOCK", sock.c_str(), 1);
    for (auto& k : keyfiles) ASSERT_EQ(sh("SSH_AUTH_SOCK=" + q(sock) + " ssh-add -q " + q(k) + " 2>&1"), 0);
  }
  std::string error_of(const std::string& id, std::optional<std::string> pw = std::nullopt) {
    try {
      open_session(t.app, id, std::move(pw));
    } catch (const Error& e) {
      return e.text();
    }
    return "";
  }
  std::vector<std::string> states() {
    std::vector<std::string> s;
    for (auto& [name, payload] : t.events.snapshot())
      if (name == "remote-status") s.push_back(payload["state"].get<std::string>());
    return s;
  }
  static int local_port(Conn& c) {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    getsockname(c.fd(), reinterpret_cast<sockaddr*>(&a), &l);
    return ntohs(a.sin_port);
  }
  // Signals the server processes of this connection.
  void signal_server(Conn& c, int sig, const Server& server = Env::main) {
    auto pids = server.pids_on_port(local_port(c));
    ASSERT_FALSE(pids.empty());
    for (int pid : pids) ::kill(pid, sig);
    if (sig == SIGSTOP)
      cleanups.push_back([pids] {
        for (int pid : pids) ::kill(pid, SIGKILL), ::kill(pid, SIGCONT);
      });
  }
};

// ---------------------------------------------------------------- settings

TEST(Settle, HostEntryUserAndKeys) {
  clients::Client prof;
  prof.host = "alias";
  prof.port = 2022;
  std::vector<clients::Client> entries(3);
  entries[0].name = "other";
  entries[0].host = "x";
  entries[1].name = "alias";
  entries[1].host = "real.example";
  entries[1].user = "entryuser";
  entries[1].key_file = "/k1";
  entries[2].name = "alias";
  entries[2].host = "second.example";

  setenv("USER", "envuser", 1);
  Params p = settle(prof, entries);
  EXPECT_EQ(p.host, "real.example");  // the first matching entry
  EXPECT_EQ(p.port, 2022);            // always the profile's port
  EXPECT_EQ(p.user, "entryuser");
  EXPECT_EQ(p.keys, std::vector<std::string>{"/k1"});

  prof.user = "profuser";
  prof.key_file = "trousseau:abc";
  p = settle(prof, entries);
  EXPECT_EQ(p.user, "profuser");
  EXPECT_EQ(p.keys, std::vector<std::string>{"trousseau:abc"});

  // Matching by HostName too; no entry user: USER, then USERNAME, then "".
  prof = {};
  prof.host = "x";
  p = settle(prof, entries);
  EXPECT_EQ(p.host, "x");
  EXPECT_EQ(p.user, "envuser");
  EXPECT_TRUE(p.keys.empty());
  setenv("USER", "", 1);
  setenv("USERNAME", "winuser", 1);
  EXPECT_EQ(settle(prof, entries).user, "");  // set, even empty
  unsetenv("USER");
  EXPECT_EQ(settle(prof, entries).user, "winuser");
  unsetenv("USERNAME");
  EXPECT_EQ(settle(prof, {}).user, "");
  setenv("USER", "root", 1);
}

// ---------------------------------------------------------------- opening

TEST_F(SshTest, OpensWithKeyAndResolvesStartFolder) {
  add("k", Env::main.port, main_key());
  add("missing-path", Env::main.port, main_key(), "/no/such/folder");
  add("dotted", Env::main.port, main_key(), "/tmp/../tmp");
  Opened o = open_session(t.app, "k", "typed-but-unused");
  EXPECT_EQ(o.root, "/home/" + kUser);
  EXPECT_EQ(o.password, std::nullopt);  // the password step never ran
  EXPECT_EQ(clients::password_get("k"), std::nullopt);
  EXPECT_FALSE(o.conn->closed());
  EXPECT_EQ(open_session(t.app, "missing-path", std::nullopt).root, "/no/such/folder");
  EXPECT_EQ(open_session(t.app, "dotted", std::nullopt).root, "/tmp");
}

TEST_F(SshTest, ProfileErrors) {
  add("f", Env::main.port).protocol = "ftp";
  add("e", Env::main.port).protocol = "";
  save();
  EXPECT_EQ(error_of("nope"), "Client introuvable");
  EXPECT_EQ(error_of("f"), "Ce client n'est pas en SFTP.");
  EXPECT_EQ(error_of("e"), "Ce client n'est pas en SFTP.");
  test::RefusedPort refused;
  int closed_port = refused.port();
  add("refused", closed_port);
  EXPECT_EQ(error_of("refused"),
            "Connexion à 127.0.0.1:" + std::to_string(closed_port) + " impossible : Connection refused");
  add("nul", Env::main.port).host = std::string("127.0.0.1\0x", 11);
  save();
  EXPECT_NE(error_of("nul").find("NUL"), std::string::npos);
}

TEST_F(SshTest, SilentServerTimesOutWithTheFixedText) {
  SilentServer silent;
  int port = silent.port;
  timing().connect = milliseconds(800);
  add("silent", port);
  EXPECT_EQ(error_of("silent"), "127.0.0.1:" + std::to_string(port) +
                                    " ne répond pas (15 s). Vérifie l'adresse et le port. Un pare-feu, ou une "
                                    "adresse IP bannie après des échecs de connexion (fail2ban), produit aussi ce "
                                    "silence.");
}

TEST_F(SshTest, SshConfigAliasGivesHostNameUserAndKey) {
  sh("mkdir -p " + q(home / ".ssh") + " && cp " + q(main_key()) + " " + q(home / ".ssh/thekey"));
  test::write_file(home / ".ssh/config",
                   "Host elsewhere\n  HostName 10.255.255.1\n"
                   "Host myalias\n  HostName 127.0.0.1\n  User " +
                       kUser + "\n  Port 1\n  IdentityFile ~/.ssh/thekey\n");
  auto& c = add("alias", Env::main.port);
  c.host = "myalias";
  c.user = "";
  save();
  Opened o = open_session(t.app, "alias", std::nullopt);
  EXPECT_EQ(o.root, "/home/" + kUser);
  // Learned under the HostName actually used, with the profile's port.
  EXPECT_NE(test::read_file(known_hosts()).find("[127.0.0.1]:" + std::to_string(Env::main.port) + " "),
            std::string::npos);
}

// ---------------------------------------------------------------- host keys

TEST_F(SshTest, HostKeyTrustOnFirstUse) {
  std::string port = std::to_string(Env::main.port);
  std::string name = "[127.0.0.1]:" + port;
  std::string other_key = Env::keys + "/stranger.pub";
  std::string pub = test::read_file(Env::main.path("host_ed25519.pub"));
  std::string server_key = pub.substr(0, pub.find(' ', pub.find(' ') + 1));  // "ssh-ed25519 AAAA..."
  std::string stranger = test::read_file(other_key);
  stranger = stranger.substr(0, stranger.find(' ', stranger.find(' ') + 1));
  std::string ecdsa = test::read_file(Env::keys + "/id_ecdsa.pub");
  ecdsa = ecdsa.substr(0, ecdsa.find(' ', ecdsa.find(' ') + 1));

  struct Case {
    const char* what;
    std::function<void(const std::string& home)> prepare;  // empty: no .ssh folder at all
    bool accepted;
    std::string after;                                            // expected file content, "" = unchanged
    std::function<void(const std::string& home)> then = nullptr;  // more checks after the connection
  };
  std::string learned = name + " " + server_key + "\n";
  std::vector<Case> cases = {
      {"no .ssh folder", nullptr, true, learned},
      {"empty file", [&](auto& h) { test::write_file(h + "/.ssh/known_hosts", ""); }, true, learned},
      {"no final line end", [&](auto& h) { test::write_file(h + "/.ssh/known_hosts", "other.example " + stranger); },
       true, "other.example " + stranger + "\n" + learned},
      {"same key", [&](auto& h) { test::write_file(h + "/.ssh/known_hosts", learned); }, true, ""},
      {"same key, other host also listed",
       [&](auto& h) { test::write_file(h + "/.ssh/known_hosts", "a.example," + name + " " + server_key + " c\n"); },
       true, ""},
      {"changed key", [&](auto& h) { test::write_file(h + "/.ssh/known_hosts", name + " " + stranger + "\n"); }, false,
       ""},
      {"key of another type recorded",
       [&](auto& h) { test::write_file(h + "/.ssh/known_hosts", name + " " + ecdsa + "\n"); }, true,
       name + " " + ecdsa + "\n" + learned},
      {"port 22 entry does not cover this port",
       [&](auto& h) { test::write_file(h + "/.ssh/known_hosts", "127.0.0.1 " + stranger + "\n"); }, true,
       "127.0.0.1 " + stranger + "\n" + learned},
      {"hashed entry, same key",
       [&](auto& h) {
         test::write_file(h + "/.ssh/known_hosts", learned);
         sh("ssh-keygen -q -H -f " + q(h + "/.ssh/known_hosts") + " >/dev/null 2>&1; rm -f " +
            q(h + "/.ssh/known_hosts.old"));
       },
       true, ""},
      {"hashed entry, changed key",
       [&](auto& h) {
         test::write_file(h + "/.ssh/known_hosts", name + " " + stranger + "\n");
         sh("ssh-keygen -q -H -f " + q(h + "/.ssh/known_hosts") + " >/dev/null 2>&1; rm -f " +
            q(h + "/.ssh/known_hosts.old"));
       },
       false, ""},
      {"negated pattern does not match",
       [&](auto& h) { test::write_file(h + "/.ssh/known_hosts", "*,!" + name + " " + stranger + "\n"); }, true,
       "*,!" + name + " " + stranger + "\n" + learned},
      {"wildcard pattern, changed key",
       [&](auto& h) { test::write_file(h + "/.ssh/known_hosts", "[127.0.0.*]:" + port + " " + stranger + "\n"); },
       false, ""},
      {"revoked key",
       [&](auto& h) { test::write_file(h + "/.ssh/known_hosts", learned + "@revoked * " + server_key + "\n"); }, false,
       ""},
      {"revoked other key does not matter",
       [&](auto& h) { test::write_file(h + "/.ssh/known_hosts", "@revoked * " + stranger + "\n" + learned); }, true,
       ""},
      {"unreadable known_hosts (a folder)", [&](auto& h) { sh("mkdir -p " + q(h + "/.ssh/known_hosts")); }, false, ""},
      {"not valid text", [&](auto& h) { test::write_file(h + "/.ssh/known_hosts", "x \xff\xfe ssh-ed25519 AAAA\n"); },
       false, ""},
      {"garbled key for this host",
       [&](auto& h) { test::write_file(h + "/.ssh/known_hosts", name + " ssh-ed25519 !!!notbase64\n"); }, false, ""},
      // The user's file kept elsewhere: learned into the target, the link kept,
      // and from then on a different key for the host is refused.
      {"a link to a file elsewhere",
       [&](auto& h) {
         ::mkdir((h + "/dotfiles").c_str(), 0700);
         test::write_file(h + "/dotfiles/known_hosts", "other.example " + stranger + "\n");
         ASSERT_EQ(::symlink("../dotfiles/known_hosts", (h + "/.ssh/known_hosts").c_str()), 0);
       },
       true, "other.example " + stranger + "\n" + learned,
       [&](auto& h) {
         EXPECT_EQ(std::filesystem::read_symlink(h + "/.ssh/known_hosts"), "../dotfiles/known_hosts");
         EXPECT_EQ(test::read_file(h + "/dotfiles/known_hosts"), "other.example " + stranger + "\n" + learned);
         test::write_file(h + "/dotfiles/known_hosts", name + " " + stranger + "\n");
         std::string e = error_of("hk");
         EXPECT_EQ(e.rfind("Connexion à 127.0.0.1:" + port + " impossible : ", 0), 0u) << e;
         EXPECT_EQ(test::read_file(h + "/dotfiles/known_hosts"), name + " " + stranger + "\n");
         EXPECT_TRUE(std::filesystem::is_symlink(h + "/.ssh/known_hosts"));
       }},
      {"a link to a file not made yet",
       [&](auto& h) {
         ::mkdir((h + "/dotfiles").c_str(), 0700);
         ASSERT_EQ(::symlink((h + "/dotfiles/known_hosts").c_str(), (h + "/.ssh/known_hosts").c_str()), 0);
       },
       true, learned,
       [&](auto& h) {
         EXPECT_TRUE(std::filesystem::is_symlink(h + "/.ssh/known_hosts"));
         EXPECT_EQ(test::read_file(h + "/dotfiles/known_hosts"), learned);
       }},
  };
  add("hk", Env::main.port, main_key());
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir h;
    setenv("HOME", h.path().c_str(), 1);
    if (c.prepare) {
      ::mkdir((h / ".ssh").c_str(), 0700);
      c.prepare(h.path());
    }
    std::string before;
    struct stat st {};
    if (::stat((h / ".ssh/known_hosts").c_str(), &st) == 0 && S_ISREG(st.st_mode))
      before = test::read_file(h / ".ssh/known_hosts");
    std::string e = error_of("hk");
    if (c.accepted) {
      EXPECT_EQ(e, "");
    } else {
      EXPECT_EQ(e.rfind("Connexion à 127.0.0.1:" + port + " impossible : ", 0), 0u) << e;
    }
    if (::stat((h / ".ssh/known_hosts").c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      std::string now = test::read_file(h / ".ssh/known_hosts");
      EXPECT_EQ(now, c.after.empty() ? before : c.after);
    }
    if (!c.prepare) {
      ASSERT_EQ(::stat((h / ".ssh").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    if (c.then) c.then(h.path());
  }
}

TEST_F(SshTest, SecondConnectionFindsTheLearnedKey) {
  add("twice", Env::main.port, main_key());
  open_session(t.app, "twice", std::nullopt);
  std::string first = test::read_file(known_hosts());
  open_session(t.app, "twice", std::nullopt);
  EXPECT_EQ(test::read_file(known_hosts()), first);
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 1);
}

// ---------------------------------------------------------------- authentication

TEST_F(SshTest, KeyFilesAndDefaultIdentities) {
  // Encrypted key: skipped without a prompt; nothing else: the password is asked.
  add("enc", Env::main.port, Env::keys + "/encrypted");
  EXPECT_EQ(error_of("enc"), "MOT_DE_PASSE");
  add("none", Env::main.port, Env::keys + "/does-not-exist");
  EXPECT_EQ(error_of("none"), "MOT_DE_PASSE");
  add("notakey", Env::main.port, Env::main.path("sshd_config"));
  EXPECT_EQ(error_of("notakey"), "MOT_DE_PASSE");
  add("unknown-key", Env::main.port, Env::keys + "/stranger");
  EXPECT_EQ(error_of("unknown-key"), "MOT_DE_PASSE");

  // With no agent, the default identity files are tried.
  sh("mkdir -p " + q(home / ".ssh") + " && cp " + q(Env::keys + "/id_ecdsa") + " " + q(home / ".ssh/id_ecdsa"));
  EXPECT_EQ(error_of("enc"), "");
  add("nokey", Env::main.port);
  Opened o = open_session(t.app, "nokey", std::nullopt);
  EXPECT_EQ(o.password, std::nullopt);
}

TEST_F(SshTest, KeyStoreKey) {
  std::string id = "k" + std::to_string(::getpid());
  ASSERT_EQ(
      sh("secret-tool store --label=test service velmor username " + q("cle:" + id) + " < " + q(Env::keys + "/store")),
      0);
  if (!cles::load(id)) GTEST_SKIP() << "the key store does not read keys yet";
  add("ks", Env::main.port, "trousseau:" + id);
  EXPECT_EQ(error_of("ks"), "");
  // A key that left the store is skipped: the chain goes on.
  add("gone", Env::main.port, "trousseau:not-there");
  EXPECT_EQ(error_of("gone"), "MOT_DE_PASSE");
}

TEST_F(SshTest, AgentOutcomes) {
  sh("mkdir -p " + q(home / ".ssh") + " && cp " + q(Env::keys + "/id_ecdsa") + " " + q(home / ".ssh/id_ecdsa"));
  add("ag", Env::main.port);

  // An agent with a key the server knows.
  start_agent({Env::keys + "/agent"});
  {
    TempDir noids;  // no default identity can help
    setenv("HOME", noids.path().c_str(), 1);
    EXPECT_EQ(error_of("ag"), "");
    setenv("HOME", home.path().c_str(), 1);
  }
  cleanups.back()();
  cleanups.pop_back();

  // An agent whose keys are all refused: default identities are not tried.
  start_agent({Env::keys + "/stranger"});
  EXPECT_EQ(error_of("ag"), "MOT_DE_PASSE");
  cleanups.back()();
  cleanups.pop_back();

  // An empty agent counts as none: the default identity file authenticates.
  start_agent({});
  EXPECT_EQ(error_of("ag"), "");
  cleanups.back()();
  cleanups.pop_back();

  // A socket nobody listens on: no agent.
  setenv("SSH_AUTH_SOCK", (home / "nothing.sock").c_str(), 1);
  EXPECT_EQ(error_of("ag"), "");
}

TEST_F(SshTest, PasswordStep) {
  std::string base = "pw" + std::to_string(::getpid()) + "-";
  add(base + "a", Env::main.port);
  add(base + "b", Env::main.port);
  add(base + "c", Env::main.port);

  // No password anywhere.
  EXPECT_EQ(error_of(base + "a"), "MOT_DE_PASSE");
  // A typed password that is refused: the store is not touched.
  EXPECT_EQ(error_of(base + "a", "wrong"), "MOT_DE_PASSE_REFUSE");
  EXPECT_EQ(error_of(base + "a", ""), "MOT_DE_PASSE_REFUSE");
  EXPECT_EQ(clients::password_get(base + "a"), std::nullopt);

  // A typed password that works is stored and kept.
  Opened o = open_session(t.app, base + "a", kPass);
  EXPECT_EQ(o.password, std::optional<std::string>(kPass));
  EXPECT_EQ(clients::password_get(base + "a"), std::optional<std::string>(kPass));
  // Next time it comes from the store, and is kept again.
  o = open_session(t.app, base + "a", std::nullopt);
  EXPECT_EQ(o.password, std::optional<std::string>(kPass));

  // A stored password that the server refuses asks again.
  clients::password_set(base + "b", "stale");
  EXPECT_EQ(error_of(base + "b"), "MOT_DE_PASSE");
  EXPECT_EQ(clients::password_get(base + "b"), std::optional<std::string>("stale"));
}

TEST_F(SshTest, KeyboardInteractive) {
  if (!Env::kbd) GTEST_SKIP() << "no PAM keyboard-interactive server";
  std::string id = "kbd" + std::to_string(::getpid());
  add(id, Env::kbd);
  // The server refuses plain password authentication: the answer to its
  // question carries the password.
  Opened o = open_session(t.app, id, kPass);
  EXPECT_EQ(o.password, std::optional<std::string>(kPass));
  EXPECT_EQ(clients::password_get(id), std::optional<std::string>(kPass));
  EXPECT_EQ(error_of(id, "wrong"), "MOT_DE_PASSE_REFUSE");
  std::string log = test::read_file(Env::main.path("pam-" + std::to_string(Env::kbd) + "/sshd.log"));
  EXPECT_NE(log.find("Accepted keyboard-interactive/pam for " + kUser), std::string::npos);
}

// ---------------------------------------------------------------- registry and wrapper

TEST_F(SshTest, NumbersAndClosedConnections) {
  add("r", Env::main.port, main_key());
  EXPECT_EQ(connect(t.app, sftps, "r", std::nullopt).conn, 1u);
  EXPECT_THROW(connect(t.app, sftps, "missing", std::nullopt), Error);
  Connected c2 = connect(t.app, sftps, "r", std::nullopt);
  EXPECT_EQ(c2.conn, 2u);
  EXPECT_EQ(c2.root, "/home/" + kUser);
  EXPECT_EQ(sftps.find(2)->backend, "sftp:2");
  EXPECT_EQ(sftps.find(2)->label, "Client r");
  EXPECT_EQ(Json(c2).dump(), "{\"conn\":2,\"root\":\"/home/" + kUser + "\"}");

  auto dot = [](std::shared_ptr<Conn> c) { return c->realpath("."); };
  EXPECT_EQ(run(t.app, sftps, 2, dot), "/home/" + kUser);
  try {
    run(t.app, sftps, 7, dot);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.text(), "Connexion fermée");
  }
  disconnect(sftps, 2);
  disconnect(sftps, 2);
  disconnect(sftps, 99);
  try {
    run(t.app, sftps, 2, dot);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.text(), "Connexion fermée");
  }
  EXPECT_TRUE(states().empty());
}

// A disconnected connection lets go of its socket: the server ends the
// session then, not when the program exits.
TEST_F(SshTest, DisconnectClosesTheSocket) {
  auto sockets = [] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(e.path(), ec).string().rfind("socket:", 0) == 0) ++n;
    }
    return n;
  };
  add("d", Env::main.port, main_key());
  const int before = sockets();
  for (int i = 0; i < 3; ++i) {
    uint32_t n = connect(t.app, sftps, "d", std::nullopt).conn;
    EXPECT_GT(sockets(), before);
    disconnect(sftps, n);
  }
  for (int w = 0; w < 100 && sockets() > before; ++w) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sockets(), before);
}

TEST_F(SshTest, OperationErrorOnHealthyConnectionIsReturned) {
  add("h", Env::main.port, main_key());
  uint32_t n = connect(t.app, sftps, "h", std::nullopt).conn;
  auto before = sftps.find(n)->current();
  std::atomic<int> attempts{0};
  try {
    run(t.app, sftps, n, [&](std::shared_ptr<Conn> c) {
      ++attempts;
      return c->realpath("/no/such/thing");
    });
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.text()).find("Élément introuvable"), std::string::npos) << e.text();
  }
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(sftps.find(n)->current(), before);
  EXPECT_TRUE(states().empty());
  EXPECT_THROW(run(t.app, sftps, n, [](std::shared_ptr<Conn> c) { return c->realpath(std::string("a\0b", 3)); }),
               Error);
}

TEST_F(SshTest, KilledConnectionIsReestablished) {
  add("kill", Env::main.port, main_key());
  uint32_t n = connect(t.app, sftps, "kill", std::nullopt).conn;
  auto old = sftps.find(n)->current();
  signal_server(*old, SIGKILL);
  std::atomic<int> attempts{0};
  std::string r = run(t.app, sftps, n, [&](std::shared_ptr<Conn> c) {
    ++attempts;
    return c->realpath(".");
  });
  EXPECT_EQ(r, "/home/" + kUser);
  EXPECT_GE(attempts, 1);
  EXPECT_LE(attempts, 2);
  EXPECT_NE(sftps.find(n)->current(), old);
  auto ev = t.events.snapshot();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].first, "remote-status");
  EXPECT_EQ(ev[0].second.dump(), "{\"backend\":\"sftp:1\",\"label\":\"Client kill\",\"state\":\"reconnecting\"}");
  EXPECT_EQ(ev[1].second["state"], "reconnected");
}

TEST_F(SshTest, EndedSessionIsReestablishedBeforeTheAttempt) {
  add("ended", Env::main.port, main_key());
  uint32_t n = connect(t.app, sftps, "ended", std::nullopt).conn;
  auto old = sftps.find(n)->current();
  signal_server(*old, SIGKILL);
  ASSERT_TRUE(test::pump_until([&] { return old->closed(); }));  // the pump saw the end
  old.reset();
  std::atomic<int> attempts{0};
  run(t.app, sftps, n, [&](std::shared_ptr<Conn> c) {
    ++attempts;
    return c->realpath(".");
  });
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(states(), (std::vector<std::string>{"reconnecting", "reconnected"}));
}

TEST_F(SshTest, ConcurrentFailuresShareOneReestablishment) {
  add("conc", Env::main.port, main_key());
  uint32_t n = connect(t.app, sftps, "conc", std::nullopt).conn;
  signal_server(*sftps.find(n)->current(), SIGKILL);
  std::vector<std::thread> th;
  std::atomic<int> ok{0};
  for (int i = 0; i < 3; ++i)
    th.emplace_back([&] {
      try {
        run(t.app, sftps, n, [](std::shared_ptr<Conn> c) { return c->realpath("."); });
        ++ok;
      } catch (const Error&) {
      }
    });
  for (auto& x : th) x.join();
  EXPECT_EQ(ok, 3);
  EXPECT_EQ(states(), (std::vector<std::string>{"reconnecting", "reconnected"}));
}

TEST_F(SshTest, ServerDownIsLostThenRecovers) {
  Server down{kUser, kPass};
  down.start();
  down.authorize(main_key() + ".pub");
  add("down", down.port, main_key());
  uint32_t n = connect(t.app, sftps, "down", std::nullopt).conn;
  down.stop();
  auto dot = [](std::shared_ptr<Conn> c) { return c->realpath("."); };
  try {
    run(t.app, sftps, n, dot);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.text()), "Connexion à Client down perdue, reconnexion impossible : Connexion à 127.0.0.1:" +
                                         std::to_string(down.port) + " impossible : Connection refused");
  }
  EXPECT_EQ(states(), (std::vector<std::string>{"reconnecting", "lost"}));
  // The dead connection stays registered: the next operation tries again.
  down.start();
  EXPECT_EQ(run(t.app, sftps, n, dot), "/home/" + kUser);
  EXPECT_EQ(states(), (std::vector<std::string>{"reconnecting", "lost", "reconnecting", "reconnected"}));
  down.stop();
}

TEST_F(SshTest, SecondAttemptFailureIsFinal) {
  add("second", Env::main.port, main_key());
  uint32_t n = connect(t.app, sftps, "second", std::nullopt).conn;
  signal_server(*sftps.find(n)->current(), SIGKILL);
  std::atomic<int> attempts{0};
  try {
    run(t.app, sftps, n, [&](std::shared_ptr<Conn>) -> int {
      ++attempts;
      throw Error("boom");
    });
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.text(), "boom");
  }
  EXPECT_LE(attempts, 2);
  EXPECT_EQ(states(), (std::vector<std::string>{"reconnecting", "reconnected"}));
}

TEST_F(SshTest, DisconnectDuringReestablishmentHoldsUpNoOtherConnection) {
  add("slow", Env::main.port, main_key());
  add("other", Env::main.port, main_key());
  uint32_t a = connect(t.app, sftps, "slow", std::nullopt).conn;
  uint32_t b = connect(t.app, sftps, "other", std::nullopt).conn;
  // From now on "slow" points at a server that never answers.
  SilentServer silent;
  profiles[0].port = silent.port;
  save();
  timing().connect = milliseconds(2500);
  signal_server(*sftps.find(a)->current(), SIGKILL);

  std::atomic<int> order{0};
  int disconnect_done = 0, other_done = 0;
  auto dot = [](std::shared_ptr<Conn> c) { return c->realpath("."); };
  std::thread reestablish([&] { EXPECT_THROW(run(t.app, sftps, a, dot), Error); });
  ASSERT_TRUE(test::pump_until([&] { return !states().empty(); }));  // "reconnecting"
  std::thread disc([&] {
    disconnect(sftps, a);  // waits for the re-establishment
    disconnect_done = ++order;
  });
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(run(t.app, sftps, b, dot), "/home/" + kUser);
  other_done = ++order;
  reestablish.join();
  disc.join();
  EXPECT_EQ(other_done, 1);
  EXPECT_EQ(disconnect_done, 2);
  EXPECT_EQ(sftps.find(a), nullptr);
}

TEST_F(SshTest, FrozenServerFailsTheProbe) {
  timing().probe = milliseconds(1000);
  add("frozen", Env::main.port, main_key());
  uint32_t n = connect(t.app, sftps, "frozen", std::nullopt).conn;
  signal_server(*sftps.find(n)->current(), SIGSTOP);
  std::atomic<int> attempts{0};
  // The first attempt fails on its own; the probe gets no answer in time.
  std::string r = run(t.app, sftps, n, [&](std::shared_ptr<Conn> c) {
    if (++attempts == 1) throw Error("failed");
    return c->realpath(".");
  });
  EXPECT_EQ(r, "/home/" + kUser);
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(states(), (std::vector<std::string>{"reconnecting", "reconnected"}));
}

TEST_F(SshTest, UnansweredKeepalivesEndTheConnection) {
  timing().keepalive = milliseconds(300);
  add("ka", Env::main.port, main_key());
  Opened o = open_session(t.app, "ka", std::nullopt);
  // A live server answers: the connection stays.
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_FALSE(o.conn->closed());
  signal_server(*o.conn, SIGSTOP);
  EXPECT_TRUE(test::pump_until([&] { return o.conn->closed(); }, std::chrono::seconds(5)));
}

TEST_F(SshTest, ALateAnswerStallsNoOtherRequestAndEndsNothing) {
  // Keepalives far shorter than the wait: the connection must still count
  // as answering.
  timing().keepalive = milliseconds(300);
  add("late", Env::slow.port, Env::slow.path("client_ed25519"));
  uint32_t n = connect(t.app, sftps, "late", std::nullopt).conn;
  auto conn = sftps.find(n)->current();
  std::string late;
  double late_ms = 0;
  std::thread th([&] {
    auto t0 = Clock::now();
    try {
      info(t.app, sftps, n, "/slow-answer");
    } catch (const Error& e) {
      late = e.text();
    }
    late_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  });
  std::this_thread::sleep_for(milliseconds(300));
  for (int i = 0; i < 5; ++i) {
    auto t0 = Clock::now();
    EXPECT_FALSE(sftp_list(t.app, sftps, n, "/").empty());
    EXPECT_LT(Clock::now() - t0, milliseconds(1000)) << "a listing waited behind the late answer";
  }
  th.join();
  EXPECT_NE(late.find("Élément introuvable"), std::string::npos) << late;
  EXPECT_GE(late_ms, 3500);
  EXPECT_FALSE(conn->closed());
  EXPECT_EQ(sftps.find(n)->current(), conn);
  EXPECT_TRUE(states().empty());
}

TEST_F(SshTest, ProbeDuringALargeReadSucceeds) {
  timing().probe = milliseconds(500);
  TempDir data;
  sh("chmod 0755 " + q(data.path()) + " && head -c 16777216 /dev/urandom > " + q(data / "big.bin") + " && chmod 0644 " +
     q(data / "big.bin"));
  std::string want = test::read_file(data / "big.bin");
  add("busy", Env::slow.port, Env::slow.path("client_ed25519"));
  uint32_t n = connect(t.app, sftps, "busy", std::nullopt).conn;
  auto conn = sftps.find(n)->current();
  std::string got;
  std::atomic<bool> done{false};
  // 256 pieces of 20 ms each: about five seconds of answers in a row, the
  // probe's answer more than a second behind them.
  std::thread th([&] {
    got = read_all(*conn, data / "big.bin", kNoLimit, want.size());
    done = true;
  });
  std::this_thread::sleep_for(milliseconds(1000));
  ASSERT_FALSE(done);
  EXPECT_TRUE(alive(*conn));
  EXPECT_FALSE(conn->closed());
  th.join();
  EXPECT_TRUE(got == want);
}

TEST_F(SshTest, CallsWaitingOnAReestablishmentAnswerClosedAfterADisconnect) {
  add("gone", Env::main.port, main_key());
  uint32_t a = connect(t.app, sftps, "gone", std::nullopt).conn;
  // From now on the client points at a server that never answers.
  SilentServer silent;
  profiles[0].port = silent.port;
  save();
  timing().connect = milliseconds(2000);
  signal_server(*sftps.find(a)->current(), SIGKILL);
  auto dot = [](std::shared_ptr<Conn> c) { return c->realpath("."); };
  auto error_text = [&] {
    try {
      run(t.app, sftps, a, dot);
    } catch (const Error& e) {
      return std::string(e.text());
    }
    return std::string();
  };
  std::string first, waiting;
  std::thread reestablish([&] { first = error_text(); });
  ASSERT_TRUE(test::pump_until([&] { return !states().empty(); }));  // "reconnecting"
  std::thread second([&] { waiting = error_text(); });
  std::this_thread::sleep_for(milliseconds(200));
  disconnect(sftps, a);
  reestablish.join();
  second.join();
  EXPECT_EQ(first.rfind("Connexion à Client gone perdue, reconnexion impossible : ", 0), 0u) << first;
  // The waiting call reopens nothing.
  EXPECT_EQ(waiting, "Connexion fermée");
  EXPECT_EQ(states(), (std::vector<std::string>{"reconnecting", "lost"}));
}

TEST_F(SshTest, CallsDuringAReestablishmentHoldNoThreadEach) {
  add("held", Env::main.port, main_key());
  uint32_t n = connect(t.app, sftps, "held", std::nullopt).conn;
  Dispatcher d(t.app);
  register_commands(d, std::shared_ptr<Sftps>(&sftps, [](Sftps*) {}));
  d.add<>("local_ping", Runs::Runtime, {}, [](Call&) { return 1; });
  // The client now points at a server that never answers, and the session ends.
  SilentServer silent;
  profiles[0].port = silent.port;
  save();
  timing().connect = milliseconds(6000);
  signal_server(*sftps.find(n)->current(), SIGKILL);
  ASSERT_TRUE(test::pump_until([&] { return sftps.find(n)->current()->closed(); }));

  auto answers = std::make_shared<std::vector<Answer>>();
  auto many = [&](int count) {
    for (int i = 0; i < count; ++i)
      d.dispatch({"sftp_list", Json{{"conn", n}, {"path", "/"}}, false, "main"},
                 [answers](Answer a) { answers->push_back(std::move(a)); });
  };
  many(100);
  // Another command still gets a thread while the re-establishment runs.
  EXPECT_EQ(test::call(d, "local_ping").text, "1");
  EXPECT_EQ(states(), std::vector<std::string>{"reconnecting"});
  EXPECT_LE(t.runtime.busy(), 3u);
  // One re-establishment; its failure answers every call held back.
  ASSERT_TRUE(test::pump_until([&] { return answers->size() == 100; }, std::chrono::seconds(30)));
  for (auto& a : *answers) {
    EXPECT_EQ(a.kind, Answer::Kind::Error);
    EXPECT_EQ(a.text.rfind("Connexion à Client held perdue, reconnexion impossible : ", 0), 0u) << a.text;
  }
  EXPECT_EQ(states(), (std::vector<std::string>{"reconnecting", "lost"}));

  // The server back: calls held meanwhile run on the new connection.
  profiles[0].port = uint16_t(Env::main.port);
  save();
  answers->clear();
  many(20);
  ASSERT_TRUE(test::pump_until([&] { return answers->size() == 20; }, std::chrono::seconds(30)));
  for (auto& a : *answers) EXPECT_EQ(a.kind, Answer::Kind::Json) << a.text;
  EXPECT_EQ(states(), (std::vector<std::string>{"reconnecting", "lost", "reconnecting", "reconnected"}));
}

// Calls waiting for their answers when the connection dies give their
// runtime thread back while it is re-established, and each still gets its
// answer: the retry's on the new connection, the failure's text, or
// "Connexion fermée" when the connection is removed meanwhile.
TEST_F(SshTest, CallsInFlightWhenTheConnectionDiesHoldNoThreadEach) {
  TempDir data;
  std::string dir = data / "slow-answer";  // every request naming it is answered 4 s late
  sh("chmod 0755 " + q(data.path()) + " && mkdir " + q(dir) + " && printf contenu > " + q(dir + "/f.txt") +
     " && chmod -R a+rX " + q(dir));
  add("flight", Env::slow.port, Env::slow.path("client_ed25519"));
  Dispatcher d(t.app);
  register_commands(d, std::shared_ptr<Sftps>(&sftps, [](Sftps*) {}));
  d.add<>("local_ping", Runs::Runtime, {}, [](Call&) { return 1; });
  // The re-establishment goes to the other server, whose listener is stopped:
  // it waits for its greeting until the listener goes on or the time runs out.
  int listener = std::stoi(test::read_file(Env::main.path("sshd.pid")));
  cleanups.push_back([listener] { ::kill(listener, SIGCONT); });
  timing().connect = milliseconds(5000);

  enum class End { Back, Lost, Removed };
  for (End end : {End::Back, End::Lost, End::Removed}) {
    SCOPED_TRACE(int(end));
    t.events.take();
    profiles[0].port = uint16_t(Env::slow.port);
    profiles[0].key_file = Env::slow.path("client_ed25519");
    save();
    uint32_t n = connect(t.app, sftps, "flight", std::nullopt).conn;
    auto answers = std::make_shared<std::vector<std::pair<std::string, Answer>>>();
    const char* cmds[] = {"sftp_list", "sftp_read", "sftp_read_bytes", "sftp_read_part"};
    for (int i = 0; i < 100; ++i) {
      std::string cmd = cmds[i % 4];
      Json args{{"conn", n}, {"path", cmd == "sftp_list" ? dir : dir + "/f.txt"}};
      if (cmd == "sftp_read_part") args["fin"] = false;
      d.dispatch({cmd, args, false, "main"}, [answers, cmd](Answer a) { answers->emplace_back(cmd, std::move(a)); });
    }
    // Every runtime thread waits for an answer on the connection.
    ASSERT_TRUE(test::pump_until([&] { return t.runtime.busy() >= 64; }));
    std::this_thread::sleep_for(milliseconds(300));
    ::kill(listener, SIGSTOP);
    profiles[0].port = uint16_t(Env::main.port);
    profiles[0].key_file = main_key();
    save();
    signal_server(*sftps.find(n)->current(), SIGKILL, Env::slow);
    ASSERT_TRUE(test::pump_until([&] { return !states().empty(); }));  // "reconnecting"
    // The calls give their threads back; another command runs meanwhile.
    bool few = test::pump_until([&] { return t.runtime.busy() <= 3; }, milliseconds(2000));
    EXPECT_TRUE(few) << t.runtime.busy() << " runtime threads held during the re-establishment";
    EXPECT_EQ(test::call(d, "local_ping", Json::object(), false, milliseconds(1000)).text, "1");
    EXPECT_TRUE(answers->empty());
    if (end == End::Back) ::kill(listener, SIGCONT);
    if (end == End::Removed) {
      d.dispatch({"sftp_disconnect", Json{{"conn", n}}, false, "main"}, [](Answer) {});
      std::this_thread::sleep_for(milliseconds(200));
      ::kill(listener, SIGCONT);
    }
    ASSERT_TRUE(test::pump_until([&] { return answers->size() == 100; }, std::chrono::seconds(30)));
    ::kill(listener, SIGCONT);
    for (auto& [cmd, a] : *answers) {
      SCOPED_TRACE(cmd);
      if (end == End::Back) {
        ASSERT_NE(a.kind, Answer::Kind::Error) << a.text;
        std::string whole = Answer::whole(a).text;
        if (cmd == "sftp_list") {
          EXPECT_NE(whole.find("\"f.txt\""), std::string::npos) << whole;
        } else if (cmd == "sftp_read_bytes") {
          EXPECT_EQ(a.size, 7u);
        } else {
          EXPECT_NE(whole.find("contenu"), std::string::npos) << whole;
        }
      } else {
        ASSERT_EQ(a.kind, Answer::Kind::Error) << a.text;
        std::string want =
            end == End::Lost ? "Connexion à Client flight perdue, reconnexion impossible : " : "Connexion fermée";
        EXPECT_EQ(a.text.substr(0, want.size()), want);
      }
    }
    std::vector<std::string> want{"reconnecting", end == End::Lost ? "lost" : "reconnected"};
    EXPECT_EQ(states(), want);
    if (end != End::Removed) disconnect(sftps, n);
  }
}

TEST_F(SshTest, OneSessionPerConnectionStillTransfers) {
  add("single", Env::single.port, Env::single.path("client_ed25519"));
  uint32_t n = connect(t.app, sftps, "single", std::nullopt).conn;
  TempDir local;
  sh("head -c 10000000 /dev/urandom > " + q(local / "src"));
  std::string remote = "/tmp/velmor-single-" + std::to_string(::getpid());
  copie::Prog up, down;
  upload(t.app, sftps, n, local / "src", remote, up);
  download(t.app, sftps, n, remote, local / "back", down);
  EXPECT_TRUE(test::read_file(local / "back") == test::read_file(local / "src"));
  EXPECT_EQ(down.bytes->load(), 10000000u);
  remove_quiet(t.app, sftps, n, remote);
  EXPECT_TRUE(states().empty());
}

// A bulk reader keeps less in flight only for requests of others: the open
// and stat that started it, sent before it began, do not slow its start.
TEST_F(SshTest, AReadersOwnOpenIsNotAnotherRequest) {
  add("own", Env::main.port, main_key());
  uint32_t n = connect(t.app, sftps, "own", std::nullopt).conn;
  Sftp& s = sftps.find(n)->current()->sftp();
  auto before = Clock::now();
  s.stat("/");
  auto started = Clock::now();
  EXPECT_TRUE(s.sharing(before).others);
  EXPECT_FALSE(s.sharing(started).others);
  s.stat("/");
  EXPECT_TRUE(s.sharing(started).others);
}

// The server's limits, asked for when it offers them, set the size of reads
// and writes: a few large ones cost it less than many small ones.
TEST_F(SshTest, ReadsAndWritesTakeTheSizeTheServerAllows) {
  add("limits", Env::main.port, main_key());
  uint32_t n = connect(t.app, sftps, "limits", std::nullopt).conn;
  Sftp& s = sftps.find(n)->current()->sftp();
  s.stat("/");  // answered in order: the limits came before
  EXPECT_EQ(s.read_piece(), Sftp::kBigRead);
  EXPECT_EQ(s.write_piece(), Sftp::kBigRead);
  TempDir local;
  sh("head -c " + std::to_string(12 * Sftp::kBigRead + 4097) + " /dev/urandom > " + q(local / "src"));
  ::chmod(local.path().c_str(), 0777);
  ::chmod((local / "src").c_str(), 0644);
  copie::Prog up, down;
  upload(t.app, sftps, n, local / "src", local / "up", up);
  download(t.app, sftps, n, local / "up", local / "back", down);
  EXPECT_TRUE(test::read_file(local / "back") == test::read_file(local / "src"));
}

// A service served after a channel, which makes libssh take in that channel's
// data on this turn: what a read of another channel (or of another stream, or
// a keepalive) does when the data lands just then.
struct TakesInOthersData : Conn::Service {
  Conn& conn;
  int feed;  // writing here makes the server send the other channel data
  ssh_channel ch = nullptr;
  std::atomic<bool> open{false}, armed{false}, done{false}, next_turn{false};
  // The loop's timer wakes when it took the data in, and on the turn after.
  std::atomic<uint64_t> wakes_then{0}, wakes_next{0};
  TakesInOthersData(Conn& c, int f) : conn(c), feed(f) {}
  bool service(ssh_session s) override {
    if (!ch) ch = ssh_channel_new(s);
    if (!open) {
      int rc = ssh_channel_open_session(ch);
      if (rc != SSH_OK && rc != SSH_AGAIN) throw Error(err(s));
      open = rc == SSH_OK;
      return false;
    }
    if (done && !next_turn) {
      wakes_next = conn.timer_wakes();
      next_turn = true;
    }
    if (!armed.exchange(false)) return false;
    EXPECT_EQ(::write(feed, "ping\n", 5), 5);
    pollfd p{conn.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 5000), 1);
    (void)ssh_channel_poll(ch, 0);  // nothing for us: libssh reads the socket
    wakes_then = conn.timer_wakes();
    done = true;
    return false;
  }
  void ended(const std::string&) override {}
  void release() override {
    if (ch) ssh_channel_free(ch);
    ch = nullptr;
  }
};

TEST_F(SshTest, DataTakenInByAnotherCallWaitsForNoTimer) {
  add("taken", Env::main.port, main_key());
  Opened o = open_session(t.app, "taken", std::nullopt);
  TempDir dir;
  std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  ::chmod(fifo.c_str(), 0666);
  ::chmod(dir.path().c_str(), 0755);
  auto a = open_channel(o.conn);
  a->exec("cat " + q(fifo));
  int feed = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // until cat opens it
  ASSERT_GE(feed, 0);
  auto other = std::make_shared<TakesInOthersData>(*o.conn, feed);
  o.conn->add_service(other);
  ASSERT_TRUE(test::pump_until([&] { return other->open.load(); }));
  for (int round = 0; round < 3; ++round) {
    other->done = false;
    other->next_turn = false;
    other->armed = true;
    o.conn->wake();
    std::string out;
    while (out.size() < 5 && a->read(out, nullptr, 10000)) {
    }
    EXPECT_EQ(out, "ping\n");
    ASSERT_TRUE(test::pump_until([&] { return other->next_turn.load(); }));
    // Handed out on the next turn, which no timer had to start.
    EXPECT_EQ(other->wakes_next.load(), other->wakes_then.load()) << "round " << round;
  }
  ::close(feed);
}

TEST_F(SshTest, SessionChannels) {
  add("ch", Env::main.port, main_key());
  uint32_t n = connect(t.app, sftps, "ch", std::nullopt).conn;
  auto ch = run(t.app, sftps, n, [](std::shared_ptr<Conn> c) { return open_channel(c); });
  std::string out;
  ch->exec("echo hello; echo to-stderr >&2; cat");
  ch->write("typed\n");
  std::string err;
  for (int i = 0; i < 500 && (out.size() < 12 || err.size() < 10); ++i) ch->read(out, &err, 20);
  EXPECT_EQ(out, "hello\ntyped\n");
  EXPECT_EQ(err, "to-stderr\n");
  out.clear();
  disconnect(sftps, n);
  // The channel still works after its slot went; closing our side ends it.
  ch->write("more\n");
  for (int i = 0; i < 500 && out.size() < 5; ++i) ch->read(out, nullptr, 20);
  EXPECT_EQ(out, "more\n");
  ch.reset();  // the channel outlived its slot and is freed with its connection
}

// A server allows so many sessions per connection: commands beyond the limit
// wait for one of ours to end instead of failing, and with none of ours open
// the refusal is answered at once.
TEST_F(SshTest, CommandsBeyondTheServersSessionLimitWaitForOne) {
  add("single", Env::single.port, Env::single.path("client_ed25519"));
  auto run_command = [&](uint32_t n, const std::string& cmd) {
    try {
      return exec(t.app, sftps, n, cmd);
    } catch (const Error& e) {
      return std::string("!") + e.text();
    }
  };
  uint32_t one = connect(t.app, sftps, "single", std::nullopt).conn;
  EXPECT_EQ(run_command(one, "echo x").rfind("!", 0), 0u);  // SFTP holds the only session
  disconnect(sftps, one);

  Env::single.stop();
  Env::single.env = "SSHD_MAX_SESSIONS=3";  // SFTP and two commands
  Env::single.start();
  uint32_t n = connect(t.app, sftps, "single", std::nullopt).conn;
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] { got[i] = run_command(n, "sleep 0.2; echo " + std::to_string(i)); });
  for (auto& th : threads) th.join();
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], std::to_string(i) + "\n");
  disconnect(sftps, n);
  Env::single.stop();
  Env::single.env = "SSHD_MAX_SESSIONS=1";
  Env::single.start();
}

}  // namespace
