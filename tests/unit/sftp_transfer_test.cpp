// Uploads and downloads against a private OpenSSH server on loopback.
#include <arpa/inet.h>
#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "core/error.hpp"
#include "fs/causes.hpp"
#include "sftp/files.hpp"
#include "sftp/transfer.hpp"
#include "sftp/wrapper.hpp"
#include "sshd_server.hpp"
#include "support.hpp"

using namespace velmor;
using velmor::test::sh;
using velmor::test::TempDir;

using velmor::test::sha256_file;
using velmor::test::write_random;

namespace {

constexpr const char* kUser = "velmortx";
constexpr const char* kGroup = "velmorwww";
constexpr const char* kClient = "transfer-test";
constexpr const char* kLabel = "Banc";

// One sshd for the whole executable, and a HOME and configuration of our own
// holding one SFTP client that logs in with the fixture's key.
class Server : public test::SshdEnvironment {
 public:
  static inline test::SshdServer* server = nullptr;
  static inline TempDir* base = nullptr;

  Server() : SshdEnvironment(kUser, "Pw-transfer-1") {}
  void SetUp() override {
    SshdEnvironment::SetUp();
    // A second group the SFTP user belongs to (a web server's, say).
    sh(std::string("getent group ") + kGroup + " >/dev/null || groupadd " + kGroup);
    sh(std::string("usermod -aG ") + kGroup + " " + kUser);
    server = &SshdEnvironment::server();
    base = new TempDir();
    setenv("HOME", (*base / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (*base / "config").c_str(), 1);
    unsetenv("SSH_AUTH_SOCK");
    ::mkdir((*base / "home").c_str(), 0700);
    test::write_clients(*base / "config", Json::array({server->profile(kClient, kLabel)}));
  }
  void TearDown() override {
    SshdEnvironment::TearDown();
    delete base;
  }
};
const auto* env = ::testing::AddGlobalTestEnvironment(new Server);

uint64_t file_size(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : UINT64_MAX;
}
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = d ? readdir(d) : nullptr) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  if (d) closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// Runs `fn` and returns the error text, or "" when it succeeded.
template <class F>
std::string error_of(F&& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.text();
  }
  return "";
}

class Transfer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Written by the server's user as well as by us.
    ::chmod(work.path().c_str(), 0777);
    conn = sftp::connect(t.app, sftps, kClient, std::nullopt).conn;
  }
  void TearDown() override { sftp::disconnect(sftps, conn); }

  std::string path(const std::string& name) const { return work / name; }
  std::shared_ptr<sftp::Conn> live() { return sftps.find(conn)->current(); }

  // The pids of the sshd processes serving our connection.
  std::vector<pid_t> server_side() {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(live()->fd(), reinterpret_cast<sockaddr*>(&a), &len);
    std::string out;
    sh("ss -tnpH state established '( sport = :" + std::to_string(Server::server->port) +
           " and dport = :" + std::to_string(ntohs(a.sin_port)) + " )'",
       &out);
    std::vector<pid_t> pids;
    std::regex re("pid=([0-9]+)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it)
      pids.push_back(pid_t(std::stoi((*it)[1])));
    return pids;
  }

  // Runs `fn` in a thread and kills the server side of the connection once
  // `prog` has counted `after` bytes. Returns the error text ("" = success).
  template <class F>
  std::string kill_midway(const copie::Prog& prog, uint64_t after, F fn) {
    std::vector<pid_t> pids = server_side();
    EXPECT_FALSE(pids.empty());
    std::string result;
    std::atomic<bool> done{false};
    std::thread th([&] {
      result = error_of(fn);
      done = true;
    });
    while (!done && prog.bytes->load() < after) std::this_thread::sleep_for(std::chrono::microseconds(200));
    bool midway = !done;
    for (pid_t p : pids) ::kill(p, SIGKILL);
    th.join();
    EXPECT_TRUE(midway) << "the transfer ended before the connection was cut";
    return result;
  }

  // Cuts the connection once `prog` has counted `after` bytes while the
  // server refuses our key, so the reconnection fails. Returns the error text.
  template <class F>
  std::string kill_for_good(const copie::Prog& prog, uint64_t after, F fn) {
    const std::string keys = Server::server->dir / (std::string("keys/") + kUser);
    const std::string saved = test::read_file(keys);
    test::write_file(keys, "");
    std::string e = kill_midway(prog, after, fn);
    test::write_file(keys, saved);
    return e;
  }

  bool saw_state(const std::string& state) {
    for (auto& [name, payload] : t.events.snapshot())
      if (name == "remote-status" && payload["state"] == state) return true;
    return false;
  }

  test::TestApp t;
  sftp::Sftps sftps;
  uint32_t conn = 0;
  TempDir work;
};

constexpr uint64_t k100M = 100ull << 20;

TEST_F(Transfer, RoundTripsKeepEveryByte) {
  const uint64_t sizes[] = {0, 1, 65535, 65536, 65537, 262144, 262145, k100M};
  for (uint64_t size : sizes) {
    SCOPED_TRACE("size " + std::to_string(size));
    std::string src = path("src-" + std::to_string(size)), remote = path("remote-" + std::to_string(size)),
                back = path("back-" + std::to_string(size));
    write_random(src, size, size + 7);
    // The counter goes on from the bytes of the transfer's earlier files.
    copie::Prog prog;
    prog.bytes->store(1000);
    sftp::upload(t.app, sftps, conn, src, remote, prog);
    EXPECT_EQ(prog.bytes->load(), 1000 + size);
    EXPECT_EQ(file_size(remote), size);
    EXPECT_EQ(sha256_file(remote), sha256_file(src));

    copie::Prog down;
    sftp::download(t.app, sftps, conn, remote, back, down);
    EXPECT_EQ(down.bytes->load(), size);
    EXPECT_EQ(sha256_file(back), sha256_file(src));
    ::unlink(src.c_str());
    ::unlink(remote.c_str());
    ::unlink(back.c_str());
  }
  EXPECT_TRUE(names_in(work.path()).empty());
}

TEST_F(Transfer, DownloadReplacesAnExistingFileWholeAndKeepsItsMode) {
  write_random(path("remote"), 300000, 1);
  test::write_file(path("local"), "earlier content that is longer than nothing");
  ::chmod(path("local").c_str(), 0640);
  copie::Prog prog;
  sftp::download(t.app, sftps, conn, path("remote"), path("local"), prog);
  EXPECT_EQ(sha256_file(path("local")), sha256_file(path("remote")));
  struct stat st;
  ASSERT_EQ(::stat(path("local").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(names_in(work.path()), (std::vector<std::string>{"local", "remote"}));
}

TEST_F(Transfer, CancelStopsMidFileWithNoPartialFileLeft) {
  write_random(path("big"), k100M, 3);
  test::write_file(path("mine"), "keep me");
  const std::string mine = sha256_file(path("mine"));

  // Download over an existing file: it stays as it was, no temporary file stays.
  {
    copie::Prog prog;
    std::thread stopper([&] {
      while (prog.bytes->load() < (4u << 20)) std::this_thread::sleep_for(std::chrono::microseconds(200));
      prog.cancel->store(true);
    });
    std::string e = error_of([&] { sftp::download(t.app, sftps, conn, path("big"), path("mine"), prog); });
    stopper.join();
    EXPECT_EQ(e, "Transfert annulé");
    EXPECT_LT(prog.bytes->load(), k100M);
    EXPECT_EQ(sha256_file(path("mine")), mine);
    EXPECT_EQ(names_in(work.path()), (std::vector<std::string>{"big", "mine"}));
  }
  // Upload over an existing remote file: it stays as it was, and the
  // temporary file the bytes went to is gone.
  {
    write_random(path("theirs"), 3u << 20, 4);
    sh(std::string("chown ") + kUser + " " + test::quote(path("theirs")));
    const std::string theirs = sha256_file(path("theirs"));
    copie::Prog prog;
    std::thread stopper([&] {
      while (prog.bytes->load() < (4u << 20)) std::this_thread::sleep_for(std::chrono::microseconds(200));
      prog.cancel->store(true);
    });
    bool in_place = true;
    std::string e = error_of([&] { sftp::upload(t.app, sftps, conn, path("big"), path("theirs"), prog, &in_place); });
    stopper.join();
    EXPECT_EQ(e, "Transfert annulé");
    EXPECT_FALSE(in_place);
    EXPECT_LT(prog.bytes->load(), k100M);
    EXPECT_EQ(sha256_file(path("theirs")), theirs);
    EXPECT_EQ(names_in(work.path()), (std::vector<std::string>{"big", "mine", "theirs"}));
    ::unlink(path("theirs").c_str());
  }
  // The flag already set: nothing is copied and no remote file is made.
  {
    copie::Prog prog;
    prog.cancel->store(true);
    EXPECT_EQ(error_of([&] { sftp::upload(t.app, sftps, conn, path("mine"), path("up2"), prog); }), "Transfert annulé");
    EXPECT_FALSE(exists(path("up2")));
    EXPECT_EQ(prog.bytes->load(), 0u);
    EXPECT_EQ(error_of([&] { sftp::download(t.app, sftps, conn, path("big"), path("mine"), prog); }),
              "Transfert annulé");
    EXPECT_EQ(sha256_file(path("mine")), mine);
    EXPECT_EQ(names_in(work.path()), (std::vector<std::string>{"big", "mine"}));
  }
  // The connection still serves after the abandoned pipelines.
  copie::Prog prog;
  sftp::download(t.app, sftps, conn, path("mine"), path("copy"), prog);
  EXPECT_EQ(sha256_file(path("copy")), mine);
}

TEST_F(Transfer, FailuresLeaveDestinationsAlone) {
  test::write_file(path("mine"), "keep me");
  copie::Prog prog;
  // A missing local source: the remote destination is neither created nor truncated.
  test::write_file(path("remote-kept"), "remote content");
  std::string e = error_of([&] { sftp::upload(t.app, sftps, conn, path("absent"), path("remote-kept"), prog); });
  EXPECT_EQ(e, "No such file or directory");
  EXPECT_EQ(test::read_file(path("remote-kept")), "remote content");
  // A folder as the source: refused before the remote side is touched.
  ::mkdir(path("folder").c_str(), 0755);
  e = error_of([&] { sftp::upload(t.app, sftps, conn, path("folder"), path("remote-kept"), prog); });
  EXPECT_EQ(e, "Is a directory");
  EXPECT_EQ(test::read_file(path("remote-kept")), "remote content");
  ::rmdir(path("folder").c_str());
  // A missing remote source: the local file is untouched.
  e = error_of([&] { sftp::download(t.app, sftps, conn, path("absent"), path("mine"), prog); });
  EXPECT_NE(e.find("Élément introuvable"), std::string::npos) << e;
  EXPECT_EQ(test::read_file(path("mine")), "keep me");
  // A missing local folder: the I/O error, nothing created.
  e = error_of([&] { sftp::download(t.app, sftps, conn, path("remote-kept"), path("nodir/file"), prog); });
  EXPECT_EQ(e, fs::kIntrouvable);
  // A remote folder that refuses us.
  ::mkdir(path("closed").c_str(), 0755);
  // Nothing was opened in place: the caller must not remove anything.
  bool in_place = true;
  e = error_of([&] { sftp::upload(t.app, sftps, conn, path("mine"), path("closed/file"), prog, &in_place); });
  EXPECT_NE(e.find("Permission refusée"), std::string::npos) << e;
  EXPECT_FALSE(in_place);
  EXPECT_EQ(names_in(work.path()), (std::vector<std::string>{"closed", "mine", "remote-kept"}));
  // An unknown connection.
  EXPECT_EQ(error_of([&] { sftp::upload(t.app, sftps, 999, path("mine"), path("x"), prog); }), "Connexion fermée");
  EXPECT_EQ(error_of([&] { sftp::download(t.app, sftps, 999, path("x"), path("mine"), prog); }), "Connexion fermée");
}

TEST_F(Transfer, CutConnectionCopiesAgainFromTheStart) {
  write_random(path("src"), k100M, 5);
  const std::string want = sha256_file(path("src"));
  {
    copie::Prog prog;
    std::string e =
        kill_midway(prog, 8u << 20, [&] { sftp::download(t.app, sftps, conn, path("src"), path("down"), prog); });
    EXPECT_EQ(e, "");
    EXPECT_EQ(sha256_file(path("down")), want);
    EXPECT_EQ(prog.bytes->load(), k100M);
    EXPECT_TRUE(saw_state("reconnecting"));
    EXPECT_TRUE(saw_state("reconnected"));
  }
  t.events.take();
  {
    copie::Prog prog;
    std::string e =
        kill_midway(prog, 8u << 20, [&] { sftp::upload(t.app, sftps, conn, path("src"), path("up"), prog); });
    EXPECT_EQ(e, "");
    EXPECT_EQ(sha256_file(path("up")), want);
    EXPECT_EQ(prog.bytes->load(), k100M);
    EXPECT_TRUE(saw_state("reconnected"));
  }
  EXPECT_EQ(names_in(work.path()), (std::vector<std::string>{"down", "src", "up"}));
}

TEST_F(Transfer, CutConnectionThatCannotComeBackFailsAndKeepsTheLocalFile) {
  write_random(path("src"), k100M, 9);
  test::write_file(path("mine"), "keep me");
  copie::Prog prog;
  std::string e =
      kill_for_good(prog, 8u << 20, [&] { sftp::download(t.app, sftps, conn, path("src"), path("mine"), prog); });
  EXPECT_EQ(e.rfind(std::string("Connexion à ") + kLabel + " perdue, reconnexion impossible : ", 0), 0u) << e;
  EXPECT_TRUE(saw_state("lost"));
  EXPECT_EQ(test::read_file(path("mine")), "keep me");
  EXPECT_EQ(names_in(work.path()), (std::vector<std::string>{"mine", "src"}));
}

TEST_F(Transfer, CutUploadThatCannotComeBackKeepsTheRemoteFile) {
  write_random(path("src"), k100M, 10);
  write_random(path("theirs"), 1u << 20, 14);
  ::chmod(path("theirs").c_str(), 0666);
  const std::string theirs = sha256_file(path("theirs"));
  copie::Prog prog;
  std::string e =
      kill_for_good(prog, 8u << 20, [&] { sftp::upload(t.app, sftps, conn, path("src"), path("theirs"), prog); });
  EXPECT_EQ(e.rfind(std::string("Connexion à ") + kLabel + " perdue, reconnexion impossible : ", 0), 0u) << e;
  EXPECT_EQ(sha256_file(path("theirs")), theirs);
  // The temporary file could not be removed with the server out of reach: the
  // next upload on the connection, once it is back, removes it.
  std::vector<std::string> left = names_in(work.path());
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left[0].rfind(".theirs.kelvaran-tmp-", 0), 0u) << left[0];
  test::write_file(path("small"), "small");
  copie::Prog next;
  sftp::upload(t.app, sftps, conn, path("small"), path("small.up"), next);
  EXPECT_EQ(test::read_file(path("small.up")), "small");
  EXPECT_EQ(sha256_file(path("theirs")), theirs);
  EXPECT_EQ(names_in(work.path()), (std::vector<std::string>{"small", "small.up", "src", "theirs"}));
}

TEST_F(Transfer, UploadOverAnExistingFileKeepsItsPermissions) {
  test::write_file(path("src"), std::string(300000, 'n'));
  for (mode_t mode : {0600, 0640, 0755, 0666}) {
    SCOPED_TRACE(std::to_string(mode));
    test::write_file(path("dst"), "old");
    sh(std::string("chown ") + kUser + " " + test::quote(path("dst")));
    ::chmod(path("dst").c_str(), mode);
    copie::Prog prog;
    bool in_place = true;
    sftp::upload(t.app, sftps, conn, path("src"), path("dst"), prog, &in_place);
    EXPECT_FALSE(in_place);
    EXPECT_EQ(sha256_file(path("dst")), sha256_file(path("src")));
    struct stat st;
    ASSERT_EQ(::stat(path("dst").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    ::unlink(path("dst").c_str());
  }
  EXPECT_EQ(names_in(work.path()), (std::vector<std::string>{"src"}));
}

TEST_F(Transfer, UploadThroughALinkReplacesTheFileItLeadsTo) {
  test::write_file(path("src"), "new content");
  ::mkdir(path("real").c_str(), 0777);
  ::chmod(path("real").c_str(), 0777);
  test::write_file(path("real/file"), "old");
  sh(std::string("chown ") + kUser + " " + test::quote(path("real/file")));
  ::chmod(path("real/file").c_str(), 0640);
  ASSERT_EQ(::symlink("real/file", path("link").c_str()), 0);
  copie::Prog prog;
  sftp::upload(t.app, sftps, conn, path("src"), path("link"), prog);
  struct stat st;
  ASSERT_EQ(::lstat(path("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(test::read_file(path("real/file")), "new content");
  ASSERT_EQ(::stat(path("real/file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(names_in(path("real")), (std::vector<std::string>{"file"}));
}

TEST_F(Transfer, UploadIntoAFolderWeMayNotWriteGoesInPlace) {
  // A writable file in a folder of someone else's: no temporary file can be
  // made beside it, so it is written in place as before.
  ::mkdir(path("closed").c_str(), 0755);
  test::write_file(path("closed/open"), "old and longer");
  ::chmod(path("closed/open").c_str(), 0666);
  test::write_file(path("src"), "new");
  copie::Prog prog;
  bool in_place = false;
  sftp::upload(t.app, sftps, conn, path("src"), path("closed/open"), prog, &in_place);
  EXPECT_TRUE(in_place);
  EXPECT_EQ(test::read_file(path("closed/open")), "new");
  EXPECT_EQ(names_in(path("closed")), (std::vector<std::string>{"open"}));
}

TEST_F(Transfer, CopiesSideBySideOnOneConnection) {
  write_random(path("a"), 40u << 20, 11);
  write_random(path("b"), 30u << 20, 12);
  write_random(path("c"), 5u << 20, 13);
  copie::Prog pa, pb, pc;
  std::string ea, eb, ec;
  std::thread ta([&] { ea = error_of([&] { sftp::upload(t.app, sftps, conn, path("a"), path("a.up"), pa); }); });
  std::thread tb([&] { eb = error_of([&] { sftp::download(t.app, sftps, conn, path("b"), path("b.down"), pb); }); });
  std::thread tc([&] { ec = error_of([&] { sftp::upload(t.app, sftps, conn, path("c"), path("c.up"), pc); }); });
  ta.join();
  tb.join();
  tc.join();
  EXPECT_EQ(ea + eb + ec, "");
  EXPECT_EQ(sha256_file(path("a.up")), sha256_file(path("a")));
  EXPECT_EQ(sha256_file(path("b.down")), sha256_file(path("b")));
  EXPECT_EQ(sha256_file(path("c.up")), sha256_file(path("c")));
  EXPECT_EQ(pa.bytes->load() + pb.bytes->load() + pc.bytes->load(), uint64_t(75) << 20);
}

TEST_F(Transfer, CutSaveLeavesTheRemoteFileAsItWas) {
  write_random(path("doc"), 20u << 20, 21);
  sh(std::string("chown ") + kUser + " " + test::quote(path("doc")));
  const std::string before = sha256_file(path("doc"));
  std::string content;
  for (int i = 0; content.size() < (20u << 20); ++i) content += "line " + std::to_string(i) + " of the new text\n";
  // The server refuses our key from now on: the save cannot start again.
  const std::string keys = Server::server->dir / (std::string("keys/") + kUser);
  const std::string saved = test::read_file(keys);
  test::write_file(keys, "");
  std::vector<pid_t> pids = server_side();
  std::string e;
  std::atomic<bool> done{false};
  std::thread th([&] {
    e = error_of([&] { sftp::sftp_write(t.app, sftps, conn, path("doc"), content, "utf-8", std::nullopt); });
    done = true;
  });
  // Cut once the new bytes are a few MiB along.
  auto written = [&] {
    for (auto& n : names_in(work.path()))
      if (n.rfind(".doc.kelvaran-tmp-", 0) == 0 && file_size(path(n)) >= (4u << 20)) return true;
    return false;
  };
  while (!done && !written()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  bool midway = !done;
  for (pid_t p : pids) ::kill(p, SIGKILL);
  th.join();
  test::write_file(keys, saved);
  ASSERT_TRUE(midway) << "the save ended before the connection was cut";
  EXPECT_EQ(e.rfind(std::string("Connexion à ") + kLabel + " perdue, reconnexion impossible : ", 0), 0u) << e;
  EXPECT_EQ(sha256_file(path("doc")), before);
  // The next save on the connection removes the temporary file left behind.
  sftp::sftp_write(t.app, sftps, conn, path("doc"), "done", "utf-8", std::nullopt);
  EXPECT_EQ(test::read_file(path("doc")), "done");
  EXPECT_EQ(names_in(work.path()), (std::vector<std::string>{"doc"}));
}

TEST_F(Transfer, SaveGoesInPlaceOnlyWhereReplacingWouldChangeWhatTheUserHas) {
  struct Case {
    const char* name;
    bool ours;       // owned by the connected user
    bool hard_link;  // a second name for the same file
    bool in_place;   // the file keeps its inode
  };
  const Case cases[] = {
      {"plain", true, false, false},
      {"linked", true, true, true},
      {"theirs", false, false, true},
  };
  struct passwd* pw = getpwnam(kUser);
  ASSERT_NE(pw, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = path(c.name);
    test::write_file(p, "old content, longer than the new one");
    ::chmod(p.c_str(), 0640);
    if (c.ours) ASSERT_EQ(::chown(p.c_str(), pw->pw_uid, pw->pw_gid), 0);
    else ::chmod(p.c_str(), 0666);
    if (c.hard_link) {
      ASSERT_EQ(::link(p.c_str(), (p + ".other").c_str()), 0);
    }
    struct stat st0;
    ASSERT_EQ(::stat(p.c_str(), &st0), 0);
    sftp::sftp_write(t.app, sftps, conn, p, "new", "utf-8", std::nullopt);
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(test::read_file(p), "new");
    EXPECT_EQ(st.st_ino == st0.st_ino, c.in_place);
    EXPECT_EQ(st.st_uid, st0.st_uid);
    EXPECT_EQ(st.st_mode & 07777, st0.st_mode & 07777);
    if (c.hard_link) {
      EXPECT_EQ(test::read_file(p + ".other"), "new");
    }
  }
  EXPECT_EQ(names_in(work.path()), (std::vector<std::string>{"linked", "linked.other", "plain", "theirs"}));
}

// A save and an upload over an existing file change its bytes and nothing
// else: owner, group, mode (special bits too), hard links and a link stay.
TEST_F(Transfer, SavesAndUploadsChangeOnlyTheBytes) {
  struct passwd* pw = getpwnam(kUser);
  ASSERT_NE(pw, nullptr);
  struct group* gr = getgrnam(kGroup);
  ASSERT_NE(gr, nullptr);
  const uid_t user = pw->pw_uid;
  const gid_t own_group = pw->pw_gid, www = gr->gr_gid;
  struct Case {
    const char* name;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    bool hard_link;     // a second name for the file
    bool sym_link;      // written through a link to it
    bool group_folder;  // in a root:www 0775 folder
    bool refused;       // the user may not write it
  };
  const Case cases[] = {
      {"other-group", user, www, 0640, false, false, false, false},
      {"read-only", user, own_group, 0444, false, false, false, true},
      {"hard-link", user, own_group, 0644, true, false, false, false},
      {"sym-link", user, www, 0640, false, true, false, false},
      {"setgid", user, www, 02755, false, false, false, false},
      {"root-owned", 0, www, 0664, false, false, true, false},
      {"private", user, own_group, 0600, false, false, false, false},
  };
  const std::string fresh = "new bytes, longer than the old ones were";
  test::write_file(path("src"), fresh);
  for (bool upload : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(upload ? "upload " : "save ") + c.name);
      const std::string dir = path(std::string(upload ? "up-" : "save-") + c.name);
      ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
      if (c.group_folder) {
        ASSERT_EQ(::chown(dir.c_str(), 0, www), 0);
        ASSERT_EQ(::chmod(dir.c_str(), 0775), 0);
      } else {
        ASSERT_EQ(::chown(dir.c_str(), user, own_group), 0);
      }
      const std::string file = dir + "/file";
      test::write_file(file, "old bytes");
      ASSERT_EQ(::chown(file.c_str(), c.uid, c.gid), 0);
      ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
      if (c.hard_link) {
        ASSERT_EQ(::link(file.c_str(), (dir + "/other").c_str()), 0);
      }
      if (c.sym_link) {
        ASSERT_EQ(::symlink("file", (dir + "/link").c_str()), 0);
      }
      const std::vector<std::string> names = names_in(dir);
      struct stat before;
      ASSERT_EQ(::stat(file.c_str(), &before), 0);
      const std::string to = c.sym_link ? dir + "/link" : file;
      std::string e = error_of([&] {
        if (upload) {
          copie::Prog prog;
          sftp::upload(t.app, sftps, conn, path("src"), to, prog);
        } else {
          sftp::sftp_write(t.app, sftps, conn, to, fresh, "utf-8", std::nullopt);
        }
      });
      struct stat after;
      ASSERT_EQ(::stat(file.c_str(), &after), 0);
      if (c.refused) {
        EXPECT_EQ(e, "Permission refusée");
        EXPECT_EQ(test::read_file(file), "old bytes");
        EXPECT_EQ(after.st_ino, before.st_ino);
      } else {
        EXPECT_EQ(e, "");
        EXPECT_EQ(test::read_file(file), fresh);
      }
      EXPECT_EQ(after.st_uid, c.uid);
      EXPECT_EQ(after.st_gid, c.gid);
      EXPECT_EQ(after.st_mode & 07777, c.mode);
      EXPECT_EQ(after.st_nlink, before.st_nlink);
      if (c.hard_link) {
        EXPECT_EQ(test::read_file(dir + "/other"), fresh);
      }
      if (c.sym_link) {
        struct stat l;
        ASSERT_EQ(::lstat((dir + "/link").c_str(), &l), 0);
        EXPECT_TRUE(S_ISLNK(l.st_mode));
      }
      // Nothing appeared or went: no temporary file stays.
      EXPECT_EQ(names_in(dir), names);
    }
  }
}

// A new file gets the mode the user's umask gives (an upload, the local
// file's), even from a server that applies the requested mode as it is.
TEST(ExactModes, NewFilesGetTheUsersModeNotWorldWritable) {
  TempDir work, local;
  ::chmod(work.path().c_str(), 0777);
  test::SshdServer exact;
  exact.env = "SSHD_SFTP=" + test::quote("/usr/lib/openssh/sftp-server -u 000");
  exact.start(kUser, "Pw-transfer-1");
  const std::string config = *Server::base / "config";
  test::write_clients(config, Json::array({Server::server->profile(kClient, kLabel), exact.profile("exact", "Exact")}));
  test::TestApp t;
  sftp::Sftps sftps;
  uint32_t c = sftp::connect(t.app, sftps, "exact", std::nullopt).conn;
  auto mode_of = [](const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  };
  const mode_t old = ::umask(027);
  sftp::sftp_write(t.app, sftps, c, work / "saved", "x", "utf-8", std::nullopt);
  sftp::sftp_create_file(t.app, sftps, c, work / "created");
  test::write_file(local / "script", "#!/bin/sh\n");
  ::chmod((local / "script").c_str(), 0750);
  copie::Prog prog;
  sftp::upload(t.app, sftps, c, local / "script", work / "script", prog);
  // Over an existing file: its own mode, for the temporary file as well (a
  // cut save leaves no world-readable copy of a private file).
  test::write_file(work / "private", "secret");
  sh(std::string("chown ") + kUser + " " + test::quote(work / "private"));
  ::chmod((work / "private").c_str(), 0600);
  std::atomic<bool> done{false};
  std::set<mode_t> temp_modes;
  std::thread watch([&] {
    while (!done)
      for (const std::string& n : names_in(work.path()))
        if (struct stat st; n.find("kelvaran-tmp") != std::string::npos && ::stat((work / n).c_str(), &st) == 0)
          temp_modes.insert(st.st_mode & 07777);
  });
  std::string big(8u << 20, 'p');
  sftp::sftp_write(t.app, sftps, c, work / "private", big, "utf-8", std::nullopt);
  done = true;
  watch.join();
  ::umask(old);
  EXPECT_EQ(mode_of(work / "saved"), 0640u);
  EXPECT_EQ(mode_of(work / "created"), 0640u);
  EXPECT_EQ(mode_of(work / "script"), 0750u);
  EXPECT_EQ(mode_of(work / "private"), 0600u);
  for (mode_t m : temp_modes) EXPECT_EQ(m, 0600u);
  sftp::disconnect(sftps, c);
  exact.stop();
  test::write_clients(config, Json::array({Server::server->profile(kClient, kLabel)}));
}

// A download onto a local link writes the file it leads to; the link stays.
TEST_F(Transfer, DownloadOntoALinkWritesWhereItLeads) {
  test::write_file(path("remote"), "from the server");
  ::mkdir(path("here").c_str(), 0755);
  test::write_file(path("here/real"), "old");
  ::chmod(path("here/real").c_str(), 0640);
  ASSERT_EQ(::symlink("real", path("here/link").c_str()), 0);
  copie::Prog prog;
  sftp::download(t.app, sftps, conn, path("remote"), path("here/link"), prog);
  struct stat st;
  ASSERT_EQ(::lstat(path("here/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(test::read_file(path("here/real")), "from the server");
  ASSERT_EQ(::stat(path("here/real").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(names_in(path("here")), (std::vector<std::string>{"link", "real"}));
}

// Starts `cut` with tests/fixtures/slow-sftp.py as its SFTP subsystem, cutting
// the connection at `mark` while the file `arm` exists. The subsystem runs as
// the SFTP user: a copy in the server's folder.
void start_cutting(test::SshdServer& cut, const std::string& arm, const std::string& mark) {
  sh("cp " + test::quote(std::string(VELMOR_SOURCE_DIR) + "/tests/fixtures/slow-sftp.py") + " " +
     test::quote(cut.path("slow-sftp.py")) + " && chmod 0755 " + test::quote(cut.path("slow-sftp.py")));
  cut.env = "SSHD_SFTP=" + test::quote(cut.path("slow-sftp.py") + " 0 0 " + arm + " " + mark);
  cut.start(kUser, "Pw-transfer-1");
}

// The connection dies once the server has made the temporary file of a save
// or an upload and before its answer arrives (tests/fixtures/slow-sftp.py):
// the attempt on the new connection removes that file too.
TEST(CutAtOpen, TemporaryFileTheServerMadeBeforeTheCutIsRemoved) {
  TempDir open_dir, work, local;
  ::chmod(open_dir.path().c_str(), 0777);
  ::chmod(work.path().c_str(), 0777);
  const std::string arm = open_dir / "arm";
  test::SshdServer cut;
  start_cutting(cut, arm, "kelvaran-tmp");
  const std::string config = *Server::base / "config";
  test::write_clients(config, Json::array({Server::server->profile(kClient, kLabel), cut.profile("cut", "Coupé")}));
  test::TestApp t;
  sftp::Sftps sftps;
  uint32_t c = sftp::connect(t.app, sftps, "cut", std::nullopt).conn;
  const std::string doc = work / "doc";
  test::write_file(doc, "old");
  sh(std::string("chown ") + kUser + " " + test::quote(doc));

  test::write_file(arm, "");
  EXPECT_EQ(error_of([&] { sftp::sftp_write(t.app, sftps, c, doc, "new", "utf-8", std::nullopt); }), "");
  EXPECT_FALSE(exists(arm)) << "the connection was not cut";
  EXPECT_EQ(test::read_file(doc), "new");
  EXPECT_EQ(names_in(work.path()), (std::vector<std::string>{"doc"}));

  write_random(local / "up", 300000, 3);
  test::write_file(arm, "");
  copie::Prog prog;
  EXPECT_EQ(error_of([&] { sftp::upload(t.app, sftps, c, local / "up", doc, prog); }), "");
  EXPECT_FALSE(exists(arm)) << "the connection was not cut";
  EXPECT_EQ(sha256_file(doc), sha256_file(local / "up"));
  EXPECT_EQ(names_in(work.path()), (std::vector<std::string>{"doc"}));

  sftp::disconnect(sftps, c);
  cut.stop();
  test::write_clients(config, Json::array({Server::server->profile(kClient, kLabel)}));
}

// A save and an upload over a file with a second name are copied into it in
// place from a complete temporary file; the connection is cut once the
// server has copied (tests/fixtures/slow-sftp.py). With no way back in, the
// file holds its old or its new bytes, its names stay one file, and the
// error names the temporary file that keeps the complete new version; when
// the connection comes back, the copy is made again and that file goes.
TEST(CutInPlace, TheCompleteNewVersionStaysAndIsNamed) {
  TempDir open_dir, work, local;
  ::chmod(open_dir.path().c_str(), 0777);
  ::chmod(work.path().c_str(), 0777);
  const std::string arm = open_dir / "arm";
  test::SshdServer cut;
  start_cutting(cut, arm, "copy-data");
  const std::string config = *Server::base / "config";
  test::write_clients(config, Json::array({Server::server->profile(kClient, kLabel), cut.profile("cut", "Coupé")}));
  const std::string keys = cut.dir / (std::string("keys/") + kUser);
  const std::string doc = work / "doc", other = work / "other";
  const std::string fresh(300000, 'n');
  test::write_file(local / "up", fresh);
  for (bool upload : {false, true}) {
    for (bool back : {false, true}) {
      SCOPED_TRACE(std::string(upload ? "upload" : "save") + (back ? ", connection back" : ", no way back"));
      ::unlink(doc.c_str());
      ::unlink(other.c_str());
      test::write_file(doc, "old bytes");
      sh(std::string("chown ") + kUser + " " + test::quote(doc));
      ASSERT_EQ(::link(doc.c_str(), other.c_str()), 0);
      test::TestApp t;
      sftp::Sftps sftps;
      uint32_t c = sftp::connect(t.app, sftps, "cut", std::nullopt).conn;
      const std::string saved_keys = test::read_file(keys);
      if (!back) test::write_file(keys, "");
      test::write_file(arm, "");
      std::string e = error_of([&] {
        if (upload) {
          copie::Prog prog;
          sftp::upload(t.app, sftps, c, local / "up", doc, prog);
        } else {
          sftp::sftp_write(t.app, sftps, c, doc, fresh, "utf-8", std::nullopt);
        }
      });
      test::write_file(keys, saved_keys);
      EXPECT_FALSE(exists(arm)) << "the connection was not cut";
      struct stat a, b;
      ASSERT_EQ(::stat(doc.c_str(), &a), 0);
      ASSERT_EQ(::stat(other.c_str(), &b), 0);
      EXPECT_EQ(a.st_ino, b.st_ino);
      EXPECT_EQ(a.st_nlink, 2u);
      if (back) {
        EXPECT_EQ(e, "");
        EXPECT_TRUE(test::read_file(doc) == fresh);
        EXPECT_EQ(names_in(work.path()), (std::vector<std::string>{"doc", "other"}));
      } else {
        std::string body = test::read_file(doc);
        EXPECT_TRUE(body == fresh || body == "old bytes");
        EXPECT_NE(e.find("peut-être incomplet"), std::string::npos) << e;
        size_t from = e.find("« "), to = e.find(" »");
        ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << e;
        const std::string kept = e.substr(from + 3, to - from - 3);
        EXPECT_EQ(kept.rfind(work / ".doc.kelvaran-tmp-", 0), 0u) << kept;
        EXPECT_TRUE(test::read_file(kept) == fresh);
        ::unlink(kept.c_str());
      }
      sftp::disconnect(sftps, c);
    }
  }
  cut.stop();
  test::write_clients(config, Json::array({Server::server->profile(kClient, kLabel)}));
}

TEST_F(Transfer, MkdirIfMissing) {
  test::write_file(path("plain"), "x");
  ::mkdir(path("there").c_str(), 0700);
  struct Case {
    std::string path;
    std::string error;  // part of the error text, "" for success
  };
  const Case cases[] = {
      {path("made"), ""},
      {path("made"), ""},  // the second call does nothing
      {path("there"), ""},
      {path("plain"), ""},  // exists as a file: nothing done, nothing said
      {path("no/parent"), "Élément introuvable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string e = error_of([&] { sftp::mkdir_if_missing(t.app, sftps, conn, c.path); });
    if (c.error.empty()) EXPECT_EQ(e, "");
    else EXPECT_NE(e.find(c.error), std::string::npos) << e;
  }
  struct stat st;
  ASSERT_EQ(::stat(path("made").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(::stat(path("plain").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(Transfer, RemoveQuietNeverReports) {
  test::write_file(path("f"), "x");
  ::chmod(path("f").c_str(), 0666);
  sftp::remove_quiet(t.app, sftps, conn, path("f"));
  EXPECT_FALSE(exists(path("f")));
  sftp::remove_quiet(t.app, sftps, conn, path("f"));
  sftp::remove_quiet(t.app, sftps, 999, path("f"));
}

}  // namespace
