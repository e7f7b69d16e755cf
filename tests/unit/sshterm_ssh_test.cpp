// SSH terminals against a private OpenSSH server on 127.0.0.1: a shell over
// one more channel of an open connection, its output as events.
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "core/dispatcher.hpp"
#include "errors.hpp"
#include "fs/causes.hpp"
#include "sftp/engine.hpp"
#include "sftp/exec.hpp"
#include "sftp/files.hpp"
#include "sftp/pace.hpp"
#include "sftp/transfer.hpp"
#include "sftp/wrapper.hpp"
#include "sshd_server.hpp"
#include "sshterm/sshterm.hpp"
#include "support.hpp"

using namespace velmor;
using namespace std::chrono_literals;
using velmor::test::quote;
using velmor::test::sh;
using velmor::test::TempDir;

namespace {

const std::string kUser = "velmorterm";

auto* const env = ::testing::AddGlobalTestEnvironment(new test::SshdEnvironment(kUser, "Term-Test-Pass-3"));
test::SshdServer& server() { return test::SshdEnvironment::server(); }

struct SshTerm : ::testing::Test {
  test::TestApp t;
  TempDir home, config, root;
  std::shared_ptr<sftp::Sftps> sftps = std::make_shared<sftp::Sftps>();
  Dispatcher d{t.app};
  uint32_t conn = 0;
  std::map<uint32_t, std::string> out;
  std::map<uint32_t, int> exits;

  void SetUp() override {
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    unsetenv("SSH_AUTH_SOCK");
    test::write_clients(config.path(), Json::array({server().profile("c1")}));
    sshterm::register_commands(d, std::make_shared<sshterm::SshTerms>(), sftps);
    conn = sftp::connect(t.app, *sftps, "c1", std::nullopt).conn;
    sh("chown -R " + kUser + " " + quote(root.path()) + " && chmod 0755 " + quote(root.path()));
  }

  Answer call(const std::string& name, Json args) { return test::call(d, name, std::move(args), false, 30s); }

  void collect() {
    for (auto& [name, payload] : t.events.take()) {
      if (name == "ssh-exit") {
        exits[payload.get<uint32_t>()]++;
        continue;
      }
      if (name != "ssh-data") continue;
      ASSERT_EQ(payload.begin().key(), "id");
      auto id = payload["id"].get<uint32_t>();
      EXPECT_EQ(exits[id], 0) << "data after the exit event";
      gsize n = 0;
      guchar* raw = g_base64_decode(payload["data"].get<std::string>().c_str(), &n);
      out[id].append(reinterpret_cast<char*>(raw), n);
      g_free(raw);
    }
  }
  bool wait_for(uint32_t id, const std::string& text) {
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      collect();
      if (out[id].find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  bool wait_exit(uint32_t id) {
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      collect();
      if (exits[id] > 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  uint32_t open(Json dir, int cols = 80, int rows = 24) {
    Answer a = call("ssh_term_open", {{"conn", conn}, {"cols", cols}, {"rows", rows}, {"dir", dir}});
    EXPECT_EQ(a.kind, Answer::Kind::Json) << a.text;
    return Json::parse(a.text).get<uint32_t>();
  }
  void type(uint32_t id, const std::string& s) {
    Answer a = call("ssh_term_write", {{"id", id}, {"data", s}});
    ASSERT_EQ(a.kind, Answer::Kind::Json) << a.text;
  }
};

TEST_F(SshTerm, EchoResizeExitAndClose) {
  uint32_t id = open(nullptr);
  EXPECT_EQ(id, 1u);
  type(id, "echo ok-$((6*7))\n");
  ASSERT_TRUE(wait_for(id, "ok-42")) << out[id];
  EXPECT_EQ(call("ssh_term_resize", {{"id", id}, {"cols", 101}, {"rows", 33}}).kind, Answer::Kind::Json);
  type(id, "stty size\n");
  ASSERT_TRUE(wait_for(id, "33 101")) << out[id];
  type(id, "echo to-stderr-$((1+1)) >&2\n");
  ASSERT_TRUE(wait_for(id, "to-stderr-2")) << out[id];
  type(id, "exit\n");
  ASSERT_TRUE(wait_exit(id));
  std::this_thread::sleep_for(200ms);
  collect();
  EXPECT_EQ(exits[id], 1);
  // The entry stays until closed; the ended channel refuses input.
  EXPECT_EQ(call("ssh_term_write", {{"id", id}, {"data", "x"}}).kind, Answer::Kind::Error);
  for (int i = 0; i < 2; ++i) {
    Answer c = call("ssh_term_close", {{"id", id}});
    EXPECT_EQ(c.kind, Answer::Kind::Json);
    EXPECT_EQ(c.text, "null");
  }
  Answer w = call("ssh_term_write", {{"id", id}, {"data", "x"}});
  EXPECT_EQ(w.kind, Answer::Kind::Error);
  EXPECT_EQ(w.text, "Terminal fermé");
  EXPECT_EQ(call("ssh_term_resize", {{"id", id}, {"cols", 80}, {"rows", 24}}).text, "Terminal fermé");
}

TEST_F(SshTerm, StartsInAFolderWhoseNameHoldsAQuote) {
  std::string dir = root / "it's a $(dir)";
  sh("mkdir " + quote(dir) + " && chown " + kUser + " " + quote(dir));
  uint32_t id = open(dir);
  type(id, "pwd\n");
  ASSERT_TRUE(wait_for(id, dir + "\r\n")) << out[id];
  // A folder that does not exist: the home folder, and no error shown.
  uint32_t other = open(root / "missing");
  type(other, "echo at-$PWD\n");
  ASSERT_TRUE(wait_for(other, "at-/")) << out[other];
  EXPECT_EQ(out[other].find("missing"), std::string::npos) << out[other];
  call("ssh_term_close", {{"id", id}});
  call("ssh_term_close", {{"id", other}});
  EXPECT_TRUE(wait_exit(id));
  EXPECT_TRUE(wait_exit(other));
}

TEST_F(SshTerm, BulkReadsYieldWhileATerminalIsOpen) {
  sftp::Sftp& s = sftps->find(conn)->current()->sftp();
  EXPECT_FALSE(s.sharing().terminal);
  uint32_t a = open(nullptr), b = open(nullptr);
  EXPECT_TRUE(s.sharing().terminal);
  // A remote command is no terminal.
  EXPECT_EQ(sftp::exec(t.app, *sftps, conn, "echo hi"), "hi\n");
  call("ssh_term_close", {{"id", a}});
  ASSERT_TRUE(wait_exit(a));
  EXPECT_TRUE(s.sharing().terminal);
  type(b, "exit\n");
  ASSERT_TRUE(wait_exit(b));
  // The ended channel is freed once closed, on the connection's thread.
  call("ssh_term_close", {{"id", b}});
  for (auto until = std::chrono::steady_clock::now() + 10s;
       s.sharing().terminal && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(s.sharing().terminal);
}

// How many requests a transfer keeps in flight while a terminal shares its
// connection: whatever sits queued on the way is typing lag. Once answers
// start queueing, a far link comes down to two requests, a near one to a
// megabyte's worth (loopback needs it to stay busy); without a terminal the
// depth stays. Answers as quick as the quickest seen let it grow again.
TEST(Pace, ATerminalKeepsTheQueueShortOnAnyLink) {
  constexpr uint32_t kPiece = 256 * 1024;
  constexpr size_t kMost = 8u << 20;
  struct Case {
    const char* link;
    bool terminal;
    sftp::Clock::duration quickest;
    size_t queued_depth;
  };
  for (const Case& c : {Case{"far and slow", true, 45ms, 2}, Case{"near", true, 1ms, (1u << 20) / kPiece},
                        Case{"far, no terminal", false, 45ms, kMost / kPiece}}) {
    sftp::Pace pace(kPiece, kMost);
    auto answer = [&](sftp::Clock::duration took) {
      sftp::Sftp::Pending p;
      p.answered = p.sent + took;
      pace.answered(p, sftp::Sftp::Sharing{false, c.terminal});
    };
    answer(c.quickest);
    for (int i = 0; i < 200; ++i) answer(c.quickest + 400ms);  // queueing
    EXPECT_EQ(pace.depth(), c.queued_depth) << c.link;
    for (int i = 0; i < 400; ++i) answer(c.quickest);
    EXPECT_EQ(pace.depth(), kMost / kPiece) << c.link;
  }
}

// An account kept to file transfers: the server refuses the pseudo-terminal
// and runs its SFTP service in place of any command. Terminals (with or
// without a starting folder) and commands say so in the program's words;
// files still work.
TEST_F(SshTerm, ServerKeptToSftpSaysItTakesNoCommands) {
  test::SshdServer only(kUser, "Term-Test-Pass-3");
  only.env = "SSHD_EXTRA=" + quote("ForceCommand internal-sftp\nPermitTTY no");
  only.start();
  test::write_clients(config.path(), Json::array({server().profile("c1"), only.profile("c2")}));
  uint32_t c2 = sftp::connect(t.app, *sftps, "c2", std::nullopt).conn;
  for (Json dir : {Json(nullptr), Json(root.path())}) {
    Answer a = call("ssh_term_open", {{"conn", c2}, {"cols", 80}, {"rows", 24}, {"dir", dir}});
    EXPECT_EQ(a.kind, Answer::Kind::Error);
    EXPECT_EQ(a.text, fs::kSansCommandes) << dir;
  }
  EXPECT_EQ(test::error_of([&] { sftp::exec(t.app, *sftps, c2, "echo hi"); }), fs::kSansCommandes);
  EXPECT_EQ(test::error_of([&] { sftp::sftp_list(t.app, *sftps, c2, root.path()); }), "");
  // The same commands on an ordinary account of the same host still run.
  EXPECT_EQ(sftp::exec(t.app, *sftps, conn, "echo hi"), "hi\n");
  only.stop();
}

TEST_F(SshTerm, UnknownConnectionConsumesNoNumber) {
  Answer a = call("ssh_term_open", {{"conn", 999}, {"cols", 80}, {"rows", 24}, {"dir", nullptr}});
  EXPECT_EQ(a.kind, Answer::Kind::Error);
  EXPECT_EQ(a.text, "Connexion fermée");
  uint32_t id = open("");
  EXPECT_EQ(id, 1u);
  call("ssh_term_close", {{"id", id}});
  EXPECT_TRUE(wait_exit(id));
}

TEST_F(SshTerm, TypingIsNotHeldUpByADownloadOnTheSameConnection) {
  std::string big = root / "big";
  sh("truncate -s 1G " + quote(big));
  uint32_t id = open(nullptr);
  type(id, "echo ready\n");
  ASSERT_TRUE(wait_for(id, "ready"));
  copie::Prog prog;
  std::atomic<bool> done{false};
  std::thread dl([&] {
    try {
      sftp::download(t.app, *sftps, conn, big, home / "big", prog);
    } catch (...) {
    }
    done = true;
  });
  while (prog.bytes->load() < (4u << 20) && !done) std::this_thread::sleep_for(5ms);
  for (int i = 0; i < 5; ++i) {
    type(id, "echo round-" + std::to_string(i) + "-$((i+1))\n");
    ASSERT_TRUE(wait_for(id, "round-" + std::to_string(i) + "-1")) << out[id];
  }
  // The echoes came back while the download was still moving.
  EXPECT_FALSE(done.load());
  *prog.cancel = true;
  dl.join();
  call("ssh_term_close", {{"id", id}});
  EXPECT_TRUE(wait_exit(id));
}

}  // namespace

TEST_F(SshTerm, ReadingWaitsForATabThatFallsBehindThenCatchesUp) {
  auto saved = sshterm::flow_window();
  sshterm::flow_window() = 256 << 10;
  uint32_t id = open(nullptr);
  Answer a = call("ssh_term_ack", {{"id", id}, {"bytes", 0}});  // the tab's first word turns pacing on
  ASSERT_EQ(a.kind, Answer::Kind::Json) << a.text;
  type(id, "stty -echo; head -c 8000000 /dev/zero; echo DO''NE\n");
  ASSERT_TRUE(wait_for(id, std::string(1000, '\0')));
  std::this_thread::sleep_for(1500ms);
  collect();
  // the window, one read of held output (standard output and error) at most
  EXPECT_LT(out[id].size(), (256u << 10) + (128u << 10) + 4096) << out[id].size();
  size_t acked = 0;
  bool done = false;
  for (auto until = std::chrono::steady_clock::now() + 60s; !done && std::chrono::steady_clock::now() < until;) {
    collect();
    call("ssh_term_ack", {{"id", id}, {"bytes", out[id].size() - acked}});
    acked = out[id].size();
    done = out[id].find("DONE") != std::string::npos;
    std::this_thread::sleep_for(2ms);
  }
  sshterm::flow_window() = saved;
  ASSERT_TRUE(done);
  EXPECT_EQ(std::count(out[id].begin(), out[id].end(), '\0'), 8000000);
  call("ssh_term_close", {{"id", id}});
}

TEST_F(SshTerm, TerminalIsUtf8AwareAndDrainWaitsForTheProgram) {
  uint32_t id = open(nullptr);
  type(id, "stty -a | grep -o -w -e -iutf8 -e iutf8 | sed 's/^/mode:/'\n");
  ASSERT_TRUE(wait_for(id, "iutf8\r\n")) << out[id];
  EXPECT_NE(out[id].find("mode:iutf8\r\n"), std::string::npos) << out[id];
  // é then erase: the whole letter goes
  type(id, "echo RE''ADY; head -n 1 | od -An -tx1\n");
  ASSERT_TRUE(wait_for(id, "READY"));  // the shell has given the line discipline back
  type(id,
       "a\xc3\xa9\x7f"
       "b\n");
  EXPECT_TRUE(wait_for(id, " 61 62 0a")) << out[id];
  // input the program reads only later: the wait ends once it has all gone
  type(id, "stty raw -echo; echo RA''W; sleep 1; head -c 2000000 | md5sum; stty sane\n");
  ASSERT_TRUE(wait_for(id, "RAW"));
  std::string data(2000000, 'z');
  type(id, data);
  Answer a = call("ssh_term_drain", {{"id", id}, {"below", 0}});
  ASSERT_EQ(a.kind, Answer::Kind::Json) << a.text;
  for (int i = 0; i < 10 && a.text != "0"; ++i) a = call("ssh_term_drain", {{"id", id}, {"below", 0}});
  EXPECT_EQ(a.text, "0");
  gchar* sum = g_compute_checksum_for_string(G_CHECKSUM_MD5, data.data(), (gssize)data.size());
  std::string want = sum;
  g_free(sum);
  EXPECT_TRUE(wait_for(id, want)) << out[id].substr(out[id].size() > 300 ? out[id].size() - 300 : 0);
  call("ssh_term_close", {{"id", id}});
  EXPECT_EQ(call("ssh_term_drain", {{"id", id}, {"below", 0}}).text, "Terminal fermé");
}

TEST_F(SshTerm, InterruptStopsAFloodWhileTheTabKeepsUp) {
  uint32_t id = open(nullptr);
  call("ssh_term_ack", {{"id", id}, {"bytes", 0}});
  size_t acked = 0;
  auto keep_up = [&](const std::function<bool()>& until, std::chrono::seconds most) {
    for (auto end = std::chrono::steady_clock::now() + most; std::chrono::steady_clock::now() < end;) {
      collect();
      call("ssh_term_ack", {{"id", id}, {"bytes", out[id].size() - acked}});
      acked = out[id].size();
      if (until()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  type(id, "yes 'flood flood flood flood'\n");
  ASSERT_TRUE(keep_up([&] { return out[id].size() > 20000000; }, 60s));
  size_t at = out[id].size();
  type(id, "\x03");
  type(id, "echo DO''NE\n");
  EXPECT_TRUE(keep_up([&] { return out[id].find("DONE", at) != std::string::npos; }, 20s))
      << out[id].size() - at << " bytes after the interrupt";
  call("ssh_term_close", {{"id", id}});
}
