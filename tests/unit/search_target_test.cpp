// The six per-target file operations give the same answers on the local disk,
// over SFTP (a private sshd) and over FTPS (pure-ftpd, vsftpd, pyftpdlib) for
// one table of cases run in order on the same starting tree.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "fs/codec.hpp"
#include "fs/fs.hpp"
#include "ftp/conn.hpp"
#include "ftp_servers.hpp"
#include "search/target.hpp"
#include "sftp/state.hpp"
#include "sftp/wrapper.hpp"
#include "sshd_server.hpp"
#include "support.hpp"

using namespace velmor;
using velmor::search::Target;
using velmor::test::FtpServers;
using velmor::test::sh;
using Strings = std::vector<std::string>;
// Shell-quotes every path handed to sh.
const auto& q = velmor::test::quote;

namespace {

// GLib reads the user data folder once: the local trash goes to a private
// folder.
struct PrivateHome {
  // Built as a global, so the variables are set before any test makes GLib read them. The local
  // trash then lands under this temporary HOME. The destructor deletes the folder after the run.
  std::string dir;
  PrivateHome() {
    char tmpl[] = "/tmp/velmor-targethome-XXXXXX";
    // mkdtemp replaces the X's in tmpl in place and returns tmpl, which is copied into dir.
    dir = mkdtemp(tmpl);
    setenv("HOME", dir.c_str(), 1);
    setenv("XDG_DATA_HOME", (dir + "/.local/share").c_str(), 1);
    setenv("GIO_USE_VFS", "local", 1);
  }
  ~PrivateHome() { (void)std::system(("rm -rf '" + dir + "'").c_str()); }
};
PrivateHome g_home;

const std::string kSshUser = "velmortarget";

// Starts the three FTP servers and one sshd once for the whole binary. SIGPIPE is ignored so that
// writing to a socket the other end closed fails instead of killing the process.
struct Env : ::testing::Environment {
  static inline FtpServers ftp;
  static inline test::SshdServer* ssh = nullptr;
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    ftp.start();
    ssh = new test::SshdServer;
    ssh->start(kSshUser, "Target-Test-Pass-7");
  }
  void TearDown() override {
    ftp.stop();
    ssh->stop();
    delete ssh;
  }
};
auto* const env = ::testing::AddGlobalTestEnvironment(new Env);

// Turns a thrown exception into "error: " followed by its text, so successes and failures are
// compared as plain strings.
std::string result_of(const std::function<std::string()>& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

// One place holding the same tree: how the target names its folder, where
// that folder is on this machine, and who must own what is put there.
struct Place {
  std::string name;
  Target target;
  std::string root;  // as the target names it
  std::string disk;  // the same folder here
  std::function<void()> own;
};

struct Targets : ::testing::Test {
  test::TestApp t;
  test::TempDir config, local_root, sftp_base;
  sftp::Sftps sftps;
  ftp::Ftps ftps;
  std::vector<Place> places;

  // Builds one Place for the local disk, one for SFTP and one per FTP server, each holding the
  // same starting tree.
  void SetUp() override {
    setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    unsetenv("SSH_AUTH_SOCK");
    test::write_clients(config.path(), Json::array({Env::ssh->profile("c1", "Serveur")}));
    places.push_back({"local", Target::local(), local_root.path(), local_root.path(), [] {}});

    // The base must be 755 so the SFTP user can pass through it to the root.
    sh("chmod 755 " + q(sftp_base.path()) + " && mkdir -p " + q(sftp_base / "root"));
    uint32_t s = sftp::connect(t.app, sftps, "c1", std::nullopt).conn;
    std::string sroot = sftp_base / "root";
    places.push_back({"sftp", Target::sftp(s), sroot, sroot, [sroot] { sh("chown -R " + kSshUser + " " + q(sroot)); }});

    // The FTP servers keep their roots for the whole run, so each test works in a fresh subfolder,
    // /tt1, /tt2 and so on.
    static int serial = 0;
    std::string sub = "/tt" + std::to_string(++serial);
    for (auto w : {FtpServers::Pure, FtpServers::Vs, FtpServers::Py}) {
      ftp::Params p{"c",
                    "Serveur",
                    "127.0.0.1",
                    uint16_t(Env::ftp.port(w)),
                    FtpServers::kUser,
                    FtpServers::kPass,
                    ftp::TlsMode::SansVerif};
      // insert returns the number by which the target names this connection.
      uint32_t n = ftps.insert(std::make_shared<ftp::FtpConn>(p, ftp::open_stream(p)));
      std::string disk = Env::ftp.root(w) + sub;
      places.push_back(
          {std::string("ftp ") + FtpServers::name(w), Target::ftp(n), sub, disk, [w] { Env::ftp.own(w); }});
    }
    for (auto& pl : places) {
      const std::string& d = pl.disk;
      // The starting tree holds a folder with one file, a UTF-8 text, a file whose name differs
      // only by case, a binary with a NUL byte, and a file with a byte that is not valid UTF-8,
      // read back as Latin-1.
      sh("mkdir -p " + q(d + "/Alpha") + " && printf 'hello\\n' > " + q(d + "/b.txt") + " && printf C > " +
         q(d + "/c.TXT") + " && printf 'ab\\0c' > " + q(d + "/bin.dat") + " && printf 'caf\\351' > " +
         q(d + "/latin.txt") + " && printf i > " + q(d + "/Alpha/inner.txt"));
      pl.own();
    }
  }
};

}  // namespace

// The identifier is "local", or the protocol and the connection number; the largest 32-bit number
// prints in full.
TEST(TargetIds, BackendIdentifiers) {
  EXPECT_EQ(search::backend_id(Target::local()), "local");
  EXPECT_EQ(search::backend_id(Target::sftp(12)), "sftp:12");
  EXPECT_EQ(search::backend_id(Target::ftp(3)), "ftp:3");
  EXPECT_EQ(search::backend_id(Target::ftp(4294967295u)), "ftp:4294967295");
}

TEST_F(Targets, SameAnswersEverywhere) {
  search::Places app{t.app, sftps, ftps};
  using Case = std::pair<std::string, std::function<std::string(const Target&, const std::string&)>>;
  // Folders get a trailing "/". A path is shown only when it differs from root + "/" + name.
  auto listing = [&](const Target& tg, const std::string& root) {
    std::string out;
    for (const auto& e : search::list(app, tg, root)) {
      out += e.name + (e.is_dir ? "/" : "") + " ";
      if (e.path != root + "/" + e.name) out += "(path " + e.path + ") ";
    }
    return out;
  };
  // The cases run in order on one tree, and each sees what the earlier ones did. The failed rename
  // leaves c.TXT in place for "rename" to move to d.txt.
  const std::vector<Case> cases = {
      {"list", listing},
      {"read utf-8",
       [&](auto& tg, auto& r) {
         auto c = search::read(app, tg, r + "/b.txt");
         return c.content + "|" + c.encoding;
       }},
      {"read latin-1",
       [&](auto& tg, auto& r) {
         auto c = search::read(app, tg, r + "/latin.txt");
         return c.content + "|" + c.encoding;
       }},
      {"read binary", [&](auto& tg, auto& r) { return search::read(app, tg, r + "/bin.dat").content; }},
      {"write outside latin-1",
       [&](auto& tg, auto& r) {
         // "€" has no Latin-1 form, so the write is refused and b.txt keeps "hello\n".
         return std::to_string(search::write(app, tg, r + "/b.txt", "€", "latin-1", std::nullopt));
       }},
      {"write stale",
       [&](auto& tg, auto& r) {
         // The token 1000 is not the file's modification time, so the write is refused with a
         // conflict.
         return std::to_string(search::write(app, tg, r + "/b.txt", "x", "utf-8", uint64_t(1000)));
       }},
      {"write new, read back",
       [&](auto& tg, auto& r) {
         // The UTF-8 "café" is stored as Latin-1 and read back as Latin-1. The time returned by
         // write must equal the mtime read afterwards.
         uint64_t m = search::write(app, tg, r + "/new.txt", "caf\xc3\xa9", "latin-1", std::nullopt);
         auto c = search::read(app, tg, r + "/new.txt");
         return c.content + "|" + c.encoding + (c.mtime == m && m > 0 ? " same time" : " other time");
       }},
      {"write with the token",
       [&](auto& tg, auto& r) {
         auto c = search::read(app, tg, r + "/b.txt");
         // The mtime just read serves as the token, so this write is accepted.
         search::write(app, tg, r + "/b.txt", "second\n", c.encoding, c.mtime);
         return search::read(app, tg, r + "/b.txt").content;
       }},
      {"rename onto a name",
       [&](auto& tg, auto& r) {
         // d.txt does not exist yet and c.TXT does, so renaming b.txt onto c.TXT must fail with
         // kExisteDeja.
         search::rename(app, tg, r + "/b.txt", r + "/c.TXT");
         return std::string("renamed");
       }},
      {"rename",
       [&](auto& tg, auto& r) {
         search::rename(app, tg, r + "/c.TXT", r + "/d.txt");
         return search::read(app, tg, r + "/d.txt").content;
       }},
      {"create folder",
       [&](auto& tg, auto& r) {
         search::create_dir(app, tg, r + "/New");
         return listing(tg, r);
       }},
      {"delete folder",
       [&](auto& tg, auto& r) {
         search::delete_path(app, tg, r + "/Alpha");
         return listing(tg, r);
       }},
  };
  const Strings expected = {
      "Alpha/ b.txt bin.dat c.TXT latin.txt ",
      "hello\n|utf-8",
      "café|latin-1",
      std::string("error: ") + fs::kBinaire,
      "error: « € » n'existe pas en Latin-1.",
      "error: CONFLIT",
      "café|latin-1 same time",
      "second\n",
      std::string("error: ") + fs::kExisteDeja,
      "C",
      "Alpha/ New/ b.txt bin.dat d.txt latin.txt new.txt ",
      "New/ b.txt bin.dat d.txt latin.txt new.txt ",
  };
  // expected[i] is the answer to cases[i] on every place.
  ASSERT_EQ(cases.size(), expected.size());
  for (auto& pl : places) {
    SCOPED_TRACE(pl.name);
    for (size_t i = 0; i < cases.size(); ++i) {
      EXPECT_EQ(result_of([&] { return cases[i].second(pl.target, pl.root); }), expected[i]) << cases[i].first;
      pl.own();
    }
  }
  // The local folder went to the trash whole; the servers removed theirs.
  EXPECT_EQ(test::read_file(g_home.dir + "/.local/share/Trash/files/Alpha/inner.txt"), "i");
}

TEST_F(Targets, ClosedConnections) {
  // Connection 999 was never opened for either protocol, so every operation reports the closed
  // connection.
  for (Target tg : {Target::sftp(999), Target::ftp(999)}) {
    SCOPED_TRACE(search::backend_id(tg));
    search::Places app{t.app, sftps, ftps};
    EXPECT_EQ(result_of([&] { return search::read(app, tg, "/x").content; }), "error: Connexion fermée");
    EXPECT_EQ(result_of([&] { return std::to_string(search::list(app, tg, "/").size()); }), "error: Connexion fermée");
    EXPECT_EQ(result_of([&] {
                search::create_dir(app, tg, "/x");
                return std::string();
              }),
              "error: Connexion fermée");
    EXPECT_EQ(result_of([&] {
                search::delete_path(app, tg, "/x");
                return std::string();
              }),
              "error: Connexion fermée");
    EXPECT_EQ(result_of([&] {
                search::rename(app, tg, "/x", "/y");
                return std::string();
              }),
              "error: Connexion fermée");
    EXPECT_EQ(result_of([&] { return std::to_string(search::write(app, tg, "/x", "e", "utf-8", std::nullopt)); }),
              "error: Connexion fermée");
    // The encoding comes first.
    EXPECT_EQ(result_of([&] { return std::to_string(search::write(app, tg, "/x", "€", "latin-1", std::nullopt)); }),
              "error: « € » n'existe pas en Latin-1.");
  }
}
