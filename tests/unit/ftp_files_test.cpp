// FTP file commands against pure-ftpd (MLSD), vsftpd (LIST only) and
// pyftpdlib (MLSD, links listed as what they point to) over explicit TLS, and
// exact command sequences against the scripted server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>

#include "core/dispatcher.hpp"
#include "fs/fs.hpp"
#include "ftp/commands.hpp"
#include "ftp/files.hpp"
#include "ftp/transfer.hpp"
#include "ftp_servers.hpp"
#include "sshd_server.hpp"
#include "support.hpp"

using namespace velmor;
using namespace velmor::ftp;
using velmor::test::FakeFtp;
using velmor::test::FtpServers;
using velmor::test::sh;
using Strings = std::vector<std::string>;
const auto& q = velmor::test::quote;

// What a file answer holds.
std::string held(const Answer& a) {
  if (a.kind != Answer::Kind::File) return "not a file: " + a.text;
  std::string out(size_t(a.size), '\0');
  out.resize(size_t(std::max<ssize_t>(0, ::pread(*a.fd, out.data(), out.size(), 0))));
  return out;
}

namespace {

auto* const env = ::testing::AddGlobalTestEnvironment(new test::FtpEnvironment);
const FtpServers& S() { return test::FtpEnvironment::servers(); }

const FtpServers::Which kAll[] = {FtpServers::Pure, FtpServers::Vs, FtpServers::Py};

std::string text_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

struct stat lstat_of(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}
bool present(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}
uint64_t mtime_ms(const std::string& p) { return uint64_t(lstat_of(p).st_mtime) * 1000; }

// One FTPS connection per server, registered as the connect command would;
// each test works in its own folder on every server.
struct Files : ::testing::Test {
  Ftps ftps;
  uint32_t n[3] = {0, 0, 0};
  std::string dir;  // the test's folder, as the server names it
  static inline int serial = 0;

  void SetUp() override {
    dir = "/t" + std::to_string(++serial);
    for (auto w : kAll) {
      sh("mkdir -p " + q(local(w, dir)));
      Params p{
          "c", "Serveur", "127.0.0.1", uint16_t(S().port(w)), FtpServers::kUser, FtpServers::kPass, TlsMode::SansVerif};
      n[w] = ftps.insert(std::make_shared<FtpConn>(p, open_stream(p)));
    }
  }
  void TearDown() override { ftp::testing::set_after_store_chunk(nullptr); }

  std::string local(FtpServers::Which w, const std::string& path) const { return S().root(w) + path; }
  std::string in(const std::string& name) const { return dir + "/" + name; }
  // Files made as root become the server account's.
  void put(FtpServers::Which w, const std::string& name, const std::string& bytes) {
    test::write_file(local(w, in(name)), bytes);
    S().own(w);
  }
  void own_all() {
    for (auto w : kAll) S().own(w);
  }
};

// What the server's folder holds, dot files included (vsftpd does not list them).
Strings on_disk(const std::string& folder) {
  std::string out;
  sh("ls -A " + q(folder), &out);
  Strings names;
  size_t at = 0;
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    if (nl == std::string::npos) nl = out.size();
    if (nl > at) names.push_back(out.substr(at, nl - at));
    at = nl + 1;
  }
  return names;
}

Strings rows(const std::vector<fs::Entry>& list) {
  Strings out;
  for (const auto& e : list) out.push_back(e.name + (e.is_dir ? "/" : "") + " " + e.path);
  return out;
}

// Takes what the client sends on the data connection of a STOR or APPE,
// after the 150; the final reply is the caller's.
void take_upload(FakeFtp::Session& s) {
  int d = s.accept_data();
  s.reply(150, "Ok");
  char buf[65536];
  while (d >= 0 && ::recv(d, buf, sizeof buf, 0) > 0) {
  }
  if (d >= 0) ::close(d);
}

}  // namespace

TEST_F(Files, ListSortsSkipsAndProbesLinks) {
  for (auto w : kAll) {
    std::string r = local(w, dir);
    sh("mkdir -p " + q(r + "/Zeta") + " " + q(r + "/alpha") + " && touch " + q(r + "/b.txt") + " " +
       q(r + "/.DS_Store") + " " + q(r + "/...") + " " + q(r + "/.ds_store") + " " + q(r + "/Beta.txt") +
       " && ln -s alpha " + q(r + "/to-alpha") + " && ln -s nowhere " + q(r + "/dangling"));
  }
  own_all();
  for (auto w : kAll) {
    SCOPED_TRACE(FtpServers::name(w));
    Strings expected = {"alpha/ " + in("alpha"),      "to-alpha/ " + in("to-alpha"),  "Zeta/ " + in("Zeta"),
                        "... " + in("..."),           ".ds_store " + in(".ds_store"), "b.txt " + in("b.txt"),
                        "Beta.txt " + in("Beta.txt"), "dangling " + in("dangling")};
    Strings got = rows(ftp_list(ftps, n[w], dir));
    auto drop = [&](const std::string& name) {
      expected.erase(std::find(expected.begin(), expected.end(), name + " " + in(name)));
    };
    // pyftpdlib leaves out a link whose target it cannot read; vsftpd lists
    // no dot files.
    if (w == FtpServers::Py) drop("dangling");
    if (w == FtpServers::Vs) {
      drop("...");
      drop(".ds_store");
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(rows(ftp_list(ftps, n[w], dir + "/")).front(), "alpha/ " + in("alpha"));
    // The probes left the working folder where it was.
    EXPECT_EQ(blocking(conn_of(ftps, n[w]), [](FtpConn& c) { return c.control->pwd(); }), "/");
    EXPECT_EQ(ftp_list(ftps, n[w], in("alpha")).size(), 0u);
    // Whether the server refuses it or lists it as empty, a missing folder is missing.
    EXPECT_EQ(text_of([&] { ftp_list(ftps, n[w], in("missing")); }), kIntrouvable);
  }
}

TEST_F(Files, ReadWholeFiles) {
  std::string latin = "caf\xe9\n";
  std::string binary("ab\0cd", 5);
  for (auto w : kAll) {
    put(w, "u.txt", "première\r\nligne\n");
    put(w, "l.txt", latin);
    put(w, "bin.dat", binary);
    put(w, "empty.txt", "");
  }
  for (auto w : kAll) {
    SCOPED_TRACE(FtpServers::name(w));
    auto c = ftp_read(ftps, n[w], in("u.txt"));
    EXPECT_EQ(c.content, "première\r\nligne\n");  // byte-exact, TYPE I
    EXPECT_EQ(c.encoding, "utf-8");
    EXPECT_EQ(c.mtime, mtime_ms(local(w, in("u.txt"))));
    auto l = ftp_read(ftps, n[w], in("l.txt"));
    EXPECT_EQ(l.content, "caf\xc3\xa9\n");
    EXPECT_EQ(l.encoding, "latin-1");
    EXPECT_EQ(ftp_read(ftps, n[w], in("empty.txt")).content, "");
    EXPECT_EQ(text_of([&] { ftp_read(ftps, n[w], in("bin.dat")); }), fs::kBinaire);
    EXPECT_EQ(text_of([&] { ftp_read(ftps, n[w], in("missing.txt")); }), kIntrouvable);
    EXPECT_EQ(text_of([&] { ftp_read(ftps, n[w] + 100, in("u.txt")); }), "Connexion fermée");
    EXPECT_EQ(ftp_read_bytes(ftps, n[w], in("bin.dat")), binary);
    EXPECT_EQ(held(ftp_read_sealed(ftps, n[w], in("bin.dat"))), binary);
    EXPECT_EQ(held(ftp_read_sealed(ftps, n[w], in("empty.txt"))), "");
    EXPECT_EQ(text_of([&] { ftp_read_sealed(ftps, n[w], in("missing.txt")); }), kIntrouvable);
    EXPECT_EQ(bytes(ftps, n[w], in("u.txt")), "première\r\nligne\n");
  }
}

TEST_F(Files, SizeLimitsRefuseBeforeTransferring) {
  for (auto w : kAll) {
    // Sparse: the sizes are real, the disk holds nothing.
    sh("truncate -s 20971521 " + q(local(w, in("big.txt"))) + " && truncate -s 104857601 " +
       q(local(w, in("huge.bin"))) + " && head -c 20971520 /dev/zero | tr '\\0' a > " + q(local(w, in("edge.txt"))));
    S().own(w);
  }
  for (auto w : kAll) {
    SCOPED_TRACE(FtpServers::name(w));
    EXPECT_EQ(text_of([&] { ftp_read(ftps, n[w], in("big.txt")); }), "TROP_GROS:20971521");
    EXPECT_EQ(text_of([&] { ftp_read_bytes(ftps, n[w], in("huge.bin")); }), fs::kTropGrosApercu);
    EXPECT_EQ(text_of([&] { ftp_read_sealed(ftps, n[w], in("huge.bin")); }), fs::kTropGrosApercu);
    // Exactly at the limit: opened.
    EXPECT_EQ(text_of([&] { ftp_read(ftps, n[w], in("edge.txt")); }), "no error");
  }
}

TEST_F(Files, ExcerptsFromBothEnds) {
  // 3 MiB of numbered lines; each line is 16 bytes.
  std::string big;
  for (int i = 0; big.size() < 3145728; ++i) {
    char b[32];
    snprintf(b, sizeof b, "ligne %09d\n", i % 1000000000);
    big += b;
  }
  big.resize(3145728);
  std::string small(500000, 'a');
  small[10] = '\n';
  for (auto w : kAll) {
    put(w, "big.txt", big);
    put(w, "small.txt", small);
    put(w, "oneline.txt", std::string(2 * 1048576, 'z'));
  }
  std::string head = big.substr(0, 1048576);
  head.resize(head.rfind('\n') + 1);
  std::string tail = big.substr(big.size() - 1048576);
  tail.erase(0, tail.find('\n') + 1);
  for (auto w : kAll) {
    SCOPED_TRACE(FtpServers::name(w));
    auto h = ftp_read_part(ftps, n[w], in("big.txt"), false);
    EXPECT_TRUE(h.content == head) << h.content.size();
    EXPECT_EQ(h.size, std::optional<uint64_t>(3145728));
    EXPECT_FALSE(h.fin);
    auto t = ftp_read_part(ftps, n[w], in("big.txt"), true);
    EXPECT_TRUE(t.content == tail) << t.content.size();
    EXPECT_TRUE(t.fin);
    // Smaller than the window: whole and uncut.
    EXPECT_TRUE(ftp_read_part(ftps, n[w], in("small.txt"), true).content == small);
    // No line feed at all: the window whole.
    EXPECT_EQ(ftp_read_part(ftps, n[w], in("oneline.txt"), false).content.size(), 1048576u);
    // The cut transfers left a working connection behind.
    EXPECT_EQ(ftp_read(ftps, n[w], in("small.txt")).content, small);
  }
}

TEST_F(Files, Information) {
  for (auto w : kAll) {
    put(w, "f.txt", "12345");
    sh("chmod 640 " + q(local(w, in("f.txt"))) + " && mkdir -p " + q(local(w, in("d/x"))) + " && touch " +
       q(local(w, in("d/a"))) + " " + q(local(w, in("d/.DS_Store"))));
    S().own(w);
  }
  for (auto w : kAll) {
    SCOPED_TRACE(FtpServers::name(w));
    auto f = info(ftps, n[w], in("f.txt"));
    EXPECT_FALSE(f.is_dir);
    EXPECT_EQ(f.size, std::optional<uint64_t>(5));
    EXPECT_EQ(f.items, std::nullopt);
    EXPECT_EQ(f.created, std::nullopt);
    EXPECT_EQ(f.modified.value_or(0) / 60000, mtime_ms(local(w, in("f.txt"))) / 60000);
    // pyftpdlib's MLSD gives no permissions: all flags, as when none are given.
    EXPECT_EQ(f.mode, std::optional<std::string>(w == FtpServers::Py ? "rwxrwxrwx (777)" : "rw-r----- (640)"));
    auto d = info(ftps, n[w], in("d"));
    EXPECT_TRUE(d.is_dir);
    EXPECT_EQ(d.size, std::nullopt);
    EXPECT_EQ(d.items, std::optional<uint64_t>(w == FtpServers::Vs ? 2 : 3));  // vsftpd hides dot files
    EXPECT_EQ(text_of([&] { info(ftps, n[w], "/"); }), kIntrouvableListe);
    EXPECT_EQ(text_of([&] { info(ftps, n[w], in("nope")); }), kIntrouvable);
  }
}

TEST_F(Files, SaveWithConflictCheck) {
  for (auto w : kAll) put(w, "s.txt", "old\n");
  for (auto w : kAll) {
    SCOPED_TRACE(FtpServers::name(w));
    std::string p = local(w, in("s.txt"));
    auto read = ftp_read(ftps, n[w], in("s.txt"));
    uint64_t t = ftp_write(ftps, n[w], in("s.txt"), "new\n", "utf-8", read.mtime);
    EXPECT_EQ(test::read_file(p), "new\n");
    EXPECT_EQ(t, mtime_ms(p));
    // Changed elsewhere since: refused, nothing written.
    sh("echo theirs > " + q(p) + " && touch -d '2030-01-01' " + q(p));
    EXPECT_EQ(text_of([&] { ftp_write(ftps, n[w], in("s.txt"), "mine\n", "utf-8", t); }), "CONFLIT");
    EXPECT_EQ(text_of([&] { ftp_write(ftps, n[w], in("s.txt"), "mine\n", "utf-8", uint64_t(0)); }), "CONFLIT");
    EXPECT_EQ(test::read_file(p), "theirs\n");
    // Overwrite asked for: no check.
    ftp_write(ftps, n[w], in("s.txt"), "caf\xc3\xa9\n", "latin-1", std::nullopt);
    EXPECT_EQ(test::read_file(p), "caf\xe9\n");
    // A new file is simply written.
    ftp_write(ftps, n[w], in("new.txt"), "n\n", "utf-8", uint64_t(123));
    EXPECT_EQ(test::read_file(local(w, in("new.txt"))), "n\n");
    // No temporary file stays behind.
    EXPECT_EQ(on_disk(local(w, dir)), (Strings{"new.txt", "s.txt"}));
  }
  // Latin-1 refusal comes first, even on a closed number.
  EXPECT_EQ(text_of([&] { ftp_write(ftps, 999, in("s.txt"), "€", "latin-1", std::nullopt); }),
            "« € » n'existe pas en Latin-1.");
  EXPECT_EQ(text_of([&] { ftp_write(ftps, 999, in("s.txt"), "e", "utf-8", std::nullopt); }), "Connexion fermée");
}

TEST_F(Files, SaveKeepsPermissionsAndLinks) {
  for (auto w : kAll) {
    put(w, "run.sh", "#!/bin/sh\n");
    put(w, "real.txt", "real\n");
    sh("chmod 750 " + q(local(w, in("run.sh"))) + " && ln -s real.txt " + q(local(w, in("link.txt"))));
    S().own(w);
  }
  for (auto w : kAll) {
    SCOPED_TRACE(FtpServers::name(w));
    ftp_write(ftps, n[w], in("run.sh"), "#!/bin/sh\necho\n", "utf-8", std::nullopt);
    EXPECT_EQ(test::read_file(local(w, in("run.sh"))), "#!/bin/sh\necho\n");
    EXPECT_EQ(lstat_of(local(w, in("run.sh"))).st_mode & 0777, 0750u);
    // A link is written through, never replaced by a file; pure-ftpd
    // refuses to write through links at all.
    std::string e = text_of([&] { ftp_write(ftps, n[w], in("link.txt"), "through\n", "utf-8", std::nullopt); });
    EXPECT_TRUE(S_ISLNK(lstat_of(local(w, in("link.txt"))).st_mode));
    if (w == FtpServers::Pure) {
      EXPECT_EQ(e.rfind("Réponse du serveur : [553]", 0), 0u) << e;
      EXPECT_EQ(e.find("incomplet"), std::string::npos);
      EXPECT_EQ(test::read_file(local(w, in("real.txt"))), "real\n");
    } else {
      EXPECT_EQ(e, "no error");
      EXPECT_EQ(test::read_file(local(w, in("real.txt"))), "through\n");
    }
  }
}

// An upload over an existing file keeps its permissions and a link, as a
// save does.
TEST_F(Files, UploadKeepsPermissionsAndLinks) {
  test::TempDir here;
  test::write_file(here / "src", "uploaded\n");
  for (auto w : kAll) {
    put(w, "private.txt", "old\n");
    put(w, "real.txt", "real\n");
    sh("chmod 600 " + q(local(w, in("private.txt"))) + " && ln -s real.txt " + q(local(w, in("link.txt"))));
    S().own(w);
  }
  for (auto w : kAll) {
    SCOPED_TRACE(FtpServers::name(w));
    auto c = second_stream(ftps, n[w]);
    copie::Prog prog;
    Stored st;
    ftp::upload(*c, here / "src", in("private.txt"), prog, &st);
    EXPECT_FALSE(st.in_place);
    EXPECT_EQ(test::read_file(local(w, in("private.txt"))), "uploaded\n");
    EXPECT_EQ(lstat_of(local(w, in("private.txt"))).st_mode & 0777, 0600u);
    // Through the link, never replacing it; pure-ftpd refuses to write
    // through links at all.
    std::string e = text_of([&] { ftp::upload(*c, here / "src", in("link.txt"), prog, &st); });
    EXPECT_TRUE(S_ISLNK(lstat_of(local(w, in("link.txt"))).st_mode));
    EXPECT_EQ(test::read_file(local(w, in("real.txt"))), w == FtpServers::Pure ? "real\n" : "uploaded\n") << e;
    EXPECT_EQ(on_disk(local(w, dir)), (Strings{"link.txt", "private.txt", "real.txt"}));
  }
}

// A file the user may not write is refused before anything changes; one that
// a rename would turn into another file (other hard links, another owner or
// group) is written in place, keeping its inode. Saves and uploads alike.
// pure-ftpd works as nobody, vsftpd as the test account and pyftpdlib as
// root, where permissions stop nothing: there the refused rows are written,
// in place where the owner is another account's.
TEST_F(Files, ReplacingKeepsTheSameFileOrRefuses) {
  struct Row {
    const char* name;
    unsigned mode;
    // chown after the folder was given to the server's account; empty: its own.
    std::function<std::string(FtpServers::Which)> owner;
    bool twin;        // a second hard link
    bool refused;     // where the server's account is bound by permissions
    bool same_inode;  // written in place
  };
  auto own = [](FtpServers::Which) { return std::string(); };
  // An account that is not the server's.
  auto other = [](FtpServers::Which w) { return std::string(w == FtpServers::Py ? "65534:65534" : "0:0"); };
  auto other_group = [](FtpServers::Which w) {
    switch (w) {
      case FtpServers::Pure: return std::string("65534:0");
      case FtpServers::Vs: return std::string(FtpServers::kUser) + ":0";
      case FtpServers::Py: return std::string("0:65534");
    }
    return std::string();
  };
  const Row table[] = {
      {"read-only", 0444, own, false, true, false},
      {"another account's", 0644, other, false, true, true},
      {"two links", 0640, own, true, false, true},
      {"another owner", 0666, other, false, false, true},
      {"another group", 0664, other_group, false, false, true},
  };
  test::TempDir here;
  test::write_file(here / "src", "uploaded\n");
  for (const Row& row : table) {
    for (bool save : {true, false}) {
      for (auto w : kAll) {
        SCOPED_TRACE(std::string(row.name) + (save ? " save " : " upload ") + FtpServers::name(w));
        const std::string p = local(w, in("f.txt"));
        sh("rm -f " + q(local(w, dir)) + "/*");
        put(w, "f.txt", "old\n");
        if (row.twin) sh("ln " + q(p) + " " + q(local(w, in("twin.txt"))));
        sh("chmod " + std::to_string(row.mode / 64) + std::to_string(row.mode / 8 % 8) + std::to_string(row.mode % 8) +
           " " + q(p));
        if (!row.owner(w).empty()) sh("chown " + row.owner(w) + " " + q(p));
        struct stat was = lstat_of(p);
        std::string e;
        if (save) {
          e = text_of([&] { ftp_write(ftps, n[w], in("f.txt"), "new\n", "utf-8", std::nullopt); });
        } else {
          auto c = second_stream(ftps, n[w]);
          copie::Prog prog;
          Stored st;
          e = text_of([&] { ftp::upload(*c, here / "src", in("f.txt"), prog, &st); });
          EXPECT_FALSE(st.in_place);
          EXPECT_EQ(st.left, "");
          // Written twice where in place, counted once.
          EXPECT_EQ(prog.bytes->load(), row.refused && w != FtpServers::Py ? 0u : 9u);
        }
        bool refused = row.refused && w != FtpServers::Py;
        struct stat now = lstat_of(p);
        if (refused) {
          EXPECT_EQ(e.rfind("Réponse du serveur : [553]", 0), 0u) << e;
          EXPECT_EQ(test::read_file(p), "old\n");
          EXPECT_EQ(now.st_mtime, was.st_mtime);
        } else {
          EXPECT_EQ(e, "no error");
          EXPECT_EQ(test::read_file(p), save ? "new\n" : "uploaded\n");
        }
        if (row.same_inode || refused) {
          EXPECT_EQ(now.st_ino, was.st_ino);
        }
        EXPECT_EQ(now.st_mode & 07777, row.mode);
        EXPECT_EQ(now.st_uid, was.st_uid);
        EXPECT_EQ(now.st_gid, was.st_gid);
        EXPECT_EQ(now.st_nlink, was.st_nlink);
        if (row.twin) {
          EXPECT_EQ(test::read_file(local(w, in("twin.txt"))), test::read_file(p));
        }
        // No temporary file stays.
        EXPECT_EQ(on_disk(local(w, dir)), row.twin ? (Strings{"f.txt", "twin.txt"}) : (Strings{"f.txt"}));
      }
    }
  }
}

// Cut while the file is written in place: the complete new version stays in
// the temporary file, named in the error, and the save is not tried again.
TEST_F(Files, SaveCutInPlaceKeepsTheCompleteCopy) {
  std::string fresh(300000, 'n');  // two chunks: the copy's, then the target's
  for (auto w : kAll) {
    put(w, "f.txt", "old\n");
    sh("ln " + q(local(w, in("f.txt"))) + " " + q(local(w, in("twin.txt"))));
  }
  std::atomic<int> chunks{0};
  ftp::testing::set_after_store_chunk([&](Client&, DataStream& s) {
    if (++chunks == 3) s.sever();
  });
  for (auto w : kAll) {
    SCOPED_TRACE(FtpServers::name(w));
    chunks = 0;
    std::string e = text_of([&] { ftp_write(ftps, n[w], in("f.txt"), fresh, "utf-8", std::nullopt); });
    const std::string head =
        "Le fichier distant est peut-être incomplet : la nouvelle version complète est gardée dans « ";
    ASSERT_EQ(e.rfind(head, 0), 0u) << e;
    std::string kept = e.substr(head.size(), e.find(" »") - head.size());
    EXPECT_EQ(kept.rfind(in(".f.txt.kelvaran-tmp-"), 0), 0u) << kept;
    EXPECT_TRUE(test::read_file(local(w, kept)) == fresh);
    EXPECT_EQ(chunks, 3);
    EXPECT_EQ(lstat_of(local(w, in("f.txt"))).st_nlink, 2u);
    EXPECT_EQ(on_disk(local(w, dir)).size(), 3u);
  }
}

// The server dropped the session: the time check of a save and the size of
// the tail view reopen the connection like any command, so a stale save is
// still a conflict and the other writer's bytes stay. (pyftpdlib serves every
// session in its one process.)
TEST_F(Files, StaleSaveAfterTheSessionDiedIsAConflict) {
  for (auto w : {FtpServers::Pure, FtpServers::Vs}) {
    put(w, "shared.txt", "mine\n");
    SCOPED_TRACE(FtpServers::name(w));
    const std::string p = local(w, in("shared.txt"));
    auto read = ftp_read(ftps, n[w], in("shared.txt"));
    auto kill_session = [&] {
      auto c = conn_of(ftps, n[w]);
      for (int pid : S().session_pids(w, c->control->local_port())) sh("kill -9 " + std::to_string(pid));
    };
    kill_session();
    sh("echo theirs > " + q(p) + " && touch -d '2030-01-01' " + q(p));
    EXPECT_EQ(text_of([&] { ftp_write(ftps, n[w], in("shared.txt"), "stale\n", "utf-8", read.mtime); }), "CONFLIT");
    EXPECT_EQ(test::read_file(p), "theirs\n");
    kill_session();
    fs::Extrait tail = ftp_read_part(ftps, n[w], in("shared.txt"), true);
    EXPECT_EQ(tail.content, "theirs\n");
    EXPECT_EQ(tail.size, std::optional<uint64_t>(7));
  }
}

// A temporary file that a cut upload could not remove is removed by the next
// save on the connection.
TEST_F(Files, TemporaryFilesLeftBehindGoWithTheNextSave) {
  for (auto w : kAll) {
    SCOPED_TRACE(FtpServers::name(w));
    put(w, ".doc.kelvaran-tmp-left", "left behind");
    auto c = conn_of(ftps, n[w]);
    c->leave(in(".doc.kelvaran-tmp-left"));
    ftp_write(ftps, n[w], in("doc"), "saved\n", "utf-8", std::nullopt);
    EXPECT_EQ(on_disk(local(w, dir)), (Strings{"doc"}));
  }
}

TEST_F(Files, SaveCutMidStoreLeavesTheOldFile) {
  std::string old(300000, 'o');
  std::string fresh(2 * 1048576, 'n');
  for (auto w : kAll) put(w, "keep.txt", old);
  std::atomic<int> cuts{0};
  ftp::testing::set_after_store_chunk([&](Client&, DataStream& s) {
    ++cuts;
    s.sever();
  });
  for (auto w : kAll) {
    SCOPED_TRACE(FtpServers::name(w));
    cuts = 0;
    std::string e = text_of([&] { ftp_write(ftps, n[w], in("keep.txt"), fresh, "utf-8", std::nullopt); });
    EXPECT_EQ(e.rfind("Connection error: ", 0), 0u) << e;
    EXPECT_EQ(cuts, 2);  // the attempt and its one retry on a new connection
    EXPECT_TRUE(test::read_file(local(w, in("keep.txt"))) == old);
  }
  ftp::testing::set_after_store_chunk(nullptr);
  for (auto w : kAll) {
    SCOPED_TRACE(FtpServers::name(w));
    ftp_write(ftps, n[w], in("keep.txt"), fresh, "utf-8", std::nullopt);
    EXPECT_TRUE(test::read_file(local(w, in("keep.txt"))) == fresh);
    // The next save removed what the cut one left.
    EXPECT_EQ(on_disk(local(w, dir)), (Strings{"keep.txt"}));
  }
}

TEST_F(Files, CreateRenameAndMakeFolders) {
  for (auto w : kAll) put(w, "a.txt", "a");
  for (auto w : kAll) {
    SCOPED_TRACE(FtpServers::name(w));
    EXPECT_EQ(text_of([&] { ftp_create_file(ftps, n[w], in("a.txt")); }), fs::kExisteDeja);
    EXPECT_EQ(test::read_file(local(w, in("a.txt"))), "a");
    ftp_create_file(ftps, n[w], in("b.txt"));
    EXPECT_EQ(lstat_of(local(w, in("b.txt"))).st_size, 0);
    EXPECT_EQ(text_of([&] { ftp_rename(ftps, n[w], in("a.txt"), in("b.txt")); }), fs::kExisteDeja);
    EXPECT_EQ(text_of([&] { ftp_rename(ftps, n[w], in("a.txt"), in("a.txt")); }), fs::kExisteDeja);
    ftp_rename(ftps, n[w], in("a.txt"), in("c.txt"));
    EXPECT_FALSE(present(local(w, in("a.txt"))));
    EXPECT_EQ(test::read_file(local(w, in("c.txt"))), "a");
    EXPECT_EQ(text_of([&] { ftp_rename(ftps, n[w], in("gone"), in("d.txt")); }), kIntrouvable);
    // A listing that fails stops the creation before any STOR.
    EXPECT_EQ(text_of([&] { ftp_create_file(ftps, n[w], in("no/x.txt")); }), kIntrouvable);
    EXPECT_FALSE(present(local(w, in("no"))));
    ftp_create_dir(ftps, n[w], in("sub"));
    EXPECT_TRUE(S_ISDIR(lstat_of(local(w, in("sub"))).st_mode));
    EXPECT_EQ(text_of([&] { ftp_create_dir(ftps, n[w], in("sub")); }), fs::kExisteDeja);
    EXPECT_EQ(text_of([&] { ftp_create_dir(ftps, n[w], in("x/y")); }), kIntrouvable);
  }
}

// A server that checks that every TLS data connection resumes a session of
// the control connection (TLS 1.3 brings a new ticket with every data
// connection; those must not be offered). A folder upload of four files,
// then a listing and reads on the same connection, and the same through the
// file commands of a registered connection.
TEST(StrictTls, DataConnectionsResumeTheControlConnectionsSession) {
  test::TempDir src;
  for (int i = 1; i <= 4; ++i) test::write_file(src / ("f" + std::to_string(i) + ".txt"), "file " + std::to_string(i));
  for (std::string version : {"1.3", "1.2"}) {
    SCOPED_TRACE("TLS " + version);
    test::StrictFtps srv;
    srv.start(S(), version);
    Params p{"c", "Strict", "127.0.0.1", uint16_t(srv.port), FtpServers::kUser, FtpServers::kPass, TlsMode::SansVerif};
    auto c = open_stream(p);
    mkdir_quiet(*c, "/up");
    copie::Prog prog;
    for (int i = 1; i <= 4; ++i) {
      std::string name = "f" + std::to_string(i) + ".txt";
      EXPECT_EQ(text_of([&] { upload(*c, src / name, "/up/" + name, prog); }), "no error")
          << name << "\n"
          << test::read_file(srv.dir / "server.log");
    }
    EXPECT_EQ(on_disk(srv.root() + "/up"), (Strings{"f1.txt", "f2.txt", "f3.txt", "f4.txt"}));
    EXPECT_EQ(list_files(*c, "/up").size(), 4u);
    EXPECT_EQ(c->read_all("RETR /up/f4.txt"), "file 4");
    EXPECT_EQ(c->read_all("RETR /up/f1.txt"), "file 1");

    Ftps ftps;
    uint32_t n = ftps.insert(std::make_shared<FtpConn>(p, open_stream(p)));
    ftp_write(ftps, n, "/up/f2.txt", "saved", "utf-8", std::nullopt);
    EXPECT_EQ(ftp_read(ftps, n, "/up/f2.txt").content, "saved");
    ftp_write(ftps, n, "/up/f2.txt", "saved again", "utf-8", std::nullopt);
    EXPECT_EQ(ftp_read(ftps, n, "/up/f2.txt").content, "saved again");
    EXPECT_EQ(ftp_list(ftps, n, "/up").size(), 4u);
  }
}

TEST_F(Files, RecursiveDeleteStaysInsideTheTree) {
  test::TempDir outside;
  sh("chmod 755 " + q(outside.path()) + " && echo keep > " + q(outside / "keep.txt"));
  for (auto w : kAll) {
    std::string r = local(w, in("tree"));
    sh("mkdir -p " + q(r + "/a/x") + " " + q(r + "/b") + " && echo 1 > " + q(r + "/a/x/file") + " && echo 2 > " +
       q(r + "/b/file") + (w == FtpServers::Vs ? "" : " && echo 3 > " + q(r + "/.DS_Store")) + " && ln -s " +
       q(outside.path()) + " " + q(r + "/out") + " && ln -s .. " + q(r + "/b/up") + " && echo f > " +
       q(local(w, in("single.txt"))) + " && ln -s tree " + q(local(w, in("tree-link"))));
    S().own(w);
  }
  for (auto w : kAll) {
    SCOPED_TRACE(FtpServers::name(w));
    // A link to a folder goes alone.
    ftp_delete(ftps, n[w], in("tree-link"));
    EXPECT_FALSE(present(local(w, in("tree-link"))));
    EXPECT_TRUE(present(local(w, in("tree/a/x/file"))));
    ftp_delete(ftps, n[w], in("single.txt"));
    EXPECT_FALSE(present(local(w, in("single.txt"))));
    EXPECT_EQ(text_of([&] { ftp_delete(ftps, n[w], in("single.txt")); }), kIntrouvable);
    EXPECT_EQ(text_of([&] { ftp_delete(ftps, n[w], "/"); }), kIntrouvable);
    EXPECT_EQ(text_of([&] { ftp_delete(ftps, n[w], in("tree/")); }), kIntrouvable);

    std::string e = text_of([&] { ftp_delete(ftps, n[w], in("tree")); });
    // Whatever the server made of the link, what it points to stays.
    EXPECT_EQ(test::read_file(outside / "keep.txt"), "keep\n");
    if (w == FtpServers::Py) {
      // pyftpdlib refuses every command on a path that leads out of its root,
      // DELE of the link included: the deletion stops there.
      EXPECT_EQ(e.rfind("Réponse du serveur : [550]", 0), 0u) << e;
    } else {
      EXPECT_EQ(e, "no error");
      EXPECT_FALSE(present(local(w, in("tree"))));
    }
  }
}

TEST_F(Files, CommandsDecodeAndRefusePaths) {
  test::TestApp t;
  Dispatcher d{t.app};
  register_commands(d, std::shared_ptr<Ftps>(&ftps, [](Ftps*) {}));
  put(FtpServers::Py, "c.txt", "via commands\n");
  auto call = [&](const std::string& name, Json args) {
    std::optional<Answer> got;
    EXPECT_TRUE(d.dispatch(Invocation{name, std::move(args)}, [&](Answer a) { got = std::move(a); }));
    EXPECT_TRUE(test::pump_until([&] { return got.has_value(); }));
    return Answer::whole(got.value_or(Answer::error("no answer")));  // as the page gets it
  };
  uint32_t c = n[FtpServers::Py];
  Answer list = call("ftp_list", {{"conn", c}, {"path", dir}});
  EXPECT_EQ(list.text, R"([{"name":"c.txt","path":")" + in("c.txt") + R"(","is_dir":false}])");
  Answer read = call("ftp_read", {{"conn", c}, {"path", in("c.txt")}});
  EXPECT_EQ(Json::parse(read.text)["content"], "via commands\n");
  Answer part = call("ftp_read_part", {{"conn", c}, {"path", in("c.txt")}, {"fin", true}});
  EXPECT_EQ(part.text, R"({"content":"via commands\n","encoding":"utf-8","size":13,"fin":true})");
  // The bytes come as a sealed memory file the page reads as it is.
  Answer raw = call("ftp_read_bytes", {{"conn", c}, {"path", in("c.txt")}});
  ASSERT_EQ(int(raw.kind), int(Answer::Kind::File)) << raw.text;
  EXPECT_EQ(raw.size, 13u);
  EXPECT_EQ(held(raw), "via commands\n");
  int seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
  EXPECT_EQ(::fcntl(*raw.fd, F_GET_SEALS) & seals, seals);
  Answer saved =
      call("ftp_write",
           {{"conn", c}, {"path", in("c.txt")}, {"content", "x"}, {"encoding", "utf-8"}, {"expectedMtime", nullptr}});
  EXPECT_EQ(int(saved.kind), int(Answer::Kind::Json));
  EXPECT_EQ(call("ftp_create_dir", {{"conn", c}, {"path", in("d")}}).text, "null");
  EXPECT_EQ(call("ftp_rename", {{"conn", c}, {"from", in("d")}, {"to", in("e")}}).text, "null");
  EXPECT_EQ(call("ftp_create_file", {{"conn", c}, {"path", in("f")}}).text, "null");
  EXPECT_EQ(call("ftp_delete", {{"conn", c}, {"path", in("e")}}).text, "null");
  // A path that would smuggle a second command is refused before the lookup.
  for (const char* cmd :
       {"ftp_list", "ftp_read", "ftp_read_bytes", "ftp_create_file", "ftp_create_dir", "ftp_delete"}) {
    Answer a = call(cmd, {{"conn", 999}, {"path", in("x\r\nDELE /c.txt")}});
    EXPECT_EQ(a.text, kPathRefused) << cmd;
  }
  EXPECT_EQ(call("ftp_rename", {{"conn", c}, {"from", in("f")}, {"to", std::string("a\0b", 3)}}).text, kPathRefused);
  EXPECT_EQ(call("ftp_list", {{"conn", 999}, {"path", dir}}).text, "Connexion fermée");
}

// ---- exact sequences against the scripted server

struct Sequences : ::testing::Test {
  FakeFtp fake;
  Ftps ftps;
  uint32_t n = 0;
  std::string file = std::string(3000, 'x') + "\n";  // RETR's data
  bool size_ok = true, mdtm_ok = true;

  void SetUp() override {
    fake.handler = [this](FakeFtp::Session& s, const std::string& verb, const std::string&) {
      if (verb == "SIZE") {
        if (size_ok) s.reply(213, std::to_string(file.size()));
        else s.reply(500, "Unknown command");
        return true;
      }
      if (verb == "MDTM") {
        if (mdtm_ok) s.reply(213, "20261214120000.250");
        else s.reply(550, "Not available");
        return true;
      }
      if (verb == "REST") {
        s.reply(350, "Restarting");
        return true;
      }
      if (verb == "RETR") {
        int d = s.accept_data();
        s.reply(150, "Opening");
        std::string rest = file;
        size_t off = 0;
        while (off < rest.size()) {
          ssize_t k = ::send(d, rest.data() + off, rest.size() - off, MSG_NOSIGNAL);
          if (k <= 0) break;
          off += size_t(k);
        }
        ::close(d);
        s.reply(off == rest.size() ? 226 : 426, off == rest.size() ? "Done" : "Aborted");
        return true;
      }
      return false;
    };
    Params p{"c", "Fake", "127.0.0.1", uint16_t(fake.port()), "u", "p", TlsMode::Aucun};
    n = ftps.insert(std::make_shared<FtpConn>(p, open_stream(p)));
    fake.clear_log();
  }
  Strings log() {
    Strings out;
    for (auto& l : fake.log())
      if (l != "PASV") out.push_back(l);
    return out;
  }
};

TEST_F(Sequences, WholeReadAndSilentSizeAndTime) {
  auto c = ftp_read(ftps, n, "/f.txt");
  EXPECT_EQ(c.content, file);
  EXPECT_EQ(c.mtime, 1797249600250u);
  EXPECT_EQ(log(), (Strings{"SIZE /f.txt", "RETR /f.txt", "MDTM /f.txt"}));
  size_ok = mdtm_ok = false;
  fake.clear_log();
  auto d = ftp_read(ftps, n, "/f.txt");
  EXPECT_EQ(d.mtime, 0u);
  EXPECT_EQ(log(), (Strings{"SIZE /f.txt", "RETR /f.txt", "MDTM /f.txt"}));
  // Without a size the end of a file cannot be shown.
  fake.clear_log();
  EXPECT_EQ(text_of([&] { ftp_read_part(ftps, n, "/f.txt", true); }), kSansTaille);
  EXPECT_EQ(log(), (Strings{"SIZE /f.txt"}));
}

TEST_F(Sequences, CutReadSendsNoAborThenProbes) {
  file = std::string(3 * 1048576, 'y');
  file[1048576 - 2] = '\n';
  auto x = ftp_read_part(ftps, n, "/big", false);
  EXPECT_EQ(x.content.size(), 1048576u - 1);
  EXPECT_EQ(log(), (Strings{"SIZE /big", "RETR /big", "NOOP"}));
  fake.clear_log();
  ftp_read_part(ftps, n, "/big", true);
  EXPECT_EQ(log(), (Strings{"SIZE /big", "REST 2097152", "RETR /big", "NOOP"}));
  // The connection still serves.
  fake.clear_log();
  file = "small\n";
  EXPECT_EQ(ftp_read(ftps, n, "/s").content, "small\n");
  for (const auto& l : fake.log()) EXPECT_NE(l.rfind("ABOR", 0), 0u);
}

// The control connection goes once the server has taken STOR of a temporary
// file and before it answers: the file may be there. A save removes it on
// the new connection before writing again; an upload names it for removal.
TEST_F(Sequences, CutBeforeStoreOfATemporaryFileIsAnsweredLeavesNoFile) {
  std::string first_tmp;
  fake.handler = [&](FakeFtp::Session& s, const std::string& verb, const std::string& arg) {
    if (verb == "STOR") {
      if (first_tmp.empty()) {
        first_tmp = arg;
        s.close_control();
        return true;
      }
      take_upload(s);
      s.reply(226, "Done");
      return true;
    }
    if (verb == "RNFR") return s.reply(350, "Ready"), true;
    if (verb == "RNTO" || verb == "DELE") return s.reply(250, "Done"), true;
    return false;
  };
  ftp_write(ftps, n, "/d/f.txt", "new", "utf-8", std::nullopt);
  ASSERT_EQ(first_tmp.rfind("/d/.f.txt.kelvaran-tmp-", 0), 0u) << first_tmp;
  Strings l = log();
  EXPECT_NE(std::find(l.begin(), l.end(), "DELE " + first_tmp), l.end()) << ::testing::PrintToString(l);

  test::TempDir local;
  test::write_file(local / "up", "bytes");
  first_tmp.clear();
  Params p{"c", "Fake", "127.0.0.1", uint16_t(fake.port()), "u", "p", TlsMode::Aucun};
  auto c = open_stream(p);
  copie::Prog prog;
  Stored st;
  EXPECT_NE(text_of([&] { upload(*c, local / "up", "/d/g.txt", prog, &st); }), "");
  ASSERT_EQ(first_tmp.rfind("/d/.g.txt.kelvaran-tmp-", 0), 0u) << first_tmp;
  EXPECT_EQ(st.left, first_tmp);
  EXPECT_FALSE(st.in_place);
}

// A "perm" fact without "w" refuses a save and an upload before any command
// changes something; with "w" the file is replaced.
TEST_F(Sequences, PermFactDecidesBeforeAnythingChanges) {
  struct Case {
    const char* perm;
    bool refused;
  };
  for (const Case& k : {Case{"adfr", true}, Case{"adfrw", false}}) {
    SCOPED_TRACE(k.perm);
    fake.handler = [&](FakeFtp::Session& s, const std::string& verb, const std::string& arg) {
      if (verb == "MLST")
        return s.send("250-Begin\r\n type=file;size=3;unix.mode=0644;perm=" + std::string(k.perm) + "; " + arg +
                      "\r\n250 End\r\n"),
               true;
      if (verb == "STOR") {
        take_upload(s);
        s.reply(226, "Done");
        return true;
      }
      if (verb == "RNFR") return s.reply(350, "Ready"), true;
      if (verb == "RNTO" || verb == "DELE" || verb == "SITE") return s.reply(250, "Done"), true;
      return false;
    };
    test::TempDir local;
    test::write_file(local / "up", "bytes");
    Params p{"c", "Fake", "127.0.0.1", uint16_t(fake.port()), "u", "p", TlsMode::Aucun};
    auto c = open_stream(p);
    copie::Prog prog;
    for (bool save : {true, false}) {
      fake.clear_log();
      std::string e = save ? text_of([&] { ftp_write(ftps, n, "/d/f.txt", "new", "utf-8", std::nullopt); })
                           : text_of([&] { upload(*c, local / "up", "/d/f.txt", prog); });
      Strings changes;
      for (const auto& l : log())
        for (const char* verb : {"STOR", "APPE", "RNFR", "RNTO", "DELE", "SITE"})
          if (l.rfind(verb, 0) == 0) changes.push_back(l.substr(0, 4));
      if (k.refused) {
        EXPECT_EQ(e, "Permission refusée");
        EXPECT_EQ(changes, Strings{});
      } else {
        EXPECT_EQ(e, "no error");
        EXPECT_EQ(changes, (Strings{"STOR", "SITE", "RNFR", "RNTO"}));
      }
    }
  }
}

// The server fails the rewrite in place of a file with two links: the
// complete copy stays (no DELE), named in the error, and nothing is retried.
TEST_F(Sequences, FailedRewriteInPlaceKeepsTheCopy) {
  std::string tmp;
  fake.handler = [&](FakeFtp::Session& s, const std::string& verb, const std::string& arg) {
    if (verb == "MLST") return s.reply(500, "Unknown command"), true;
    if (verb == "STAT")
      return s.send("213-Status\r\n-rw-r--r--    2 1001     1001            3 Dec 15 12:11 f.txt\r\n213 End\r\n"), true;
    if (verb == "APPE" || verb == "STOR") {
      take_upload(s);
      if (verb == "STOR" && arg == "/d/f.txt") return s.reply(451, "Disk full"), true;
      if (verb == "STOR") tmp = arg;
      s.reply(226, "Done");
      return true;
    }
    if (verb == "DELE") return s.reply(250, "Done"), true;
    return false;
  };
  test::TempDir local;
  test::write_file(local / "up", "bytes");
  Params p{"c", "Fake", "127.0.0.1", uint16_t(fake.port()), "u", "p", TlsMode::Aucun};
  auto c = open_stream(p);
  for (bool save : {true, false}) {
    SCOPED_TRACE(save ? "save" : "upload");
    fake.clear_log();
    tmp.clear();
    copie::Prog prog;
    Stored st;
    std::string e = save ? text_of([&] { ftp_write(ftps, n, "/d/f.txt", "new", "utf-8", std::nullopt); })
                         : text_of([&] { upload(*c, local / "up", "/d/f.txt", prog, &st); });
    ASSERT_EQ(tmp.rfind("/d/.f.txt.kelvaran-tmp-", 0), 0u) << tmp;
    EXPECT_EQ(e, "Le fichier distant est peut-être incomplet : la nouvelle version complète est gardée dans « " + tmp +
                     " ». Réponse du serveur : [451] Disk full");
    Strings l = log();
    EXPECT_EQ(std::count(l.begin(), l.end(), "STOR /d/f.txt"), 1) << ::testing::PrintToString(l);
    EXPECT_EQ(std::find(l.begin(), l.end(), "DELE " + tmp), l.end()) << ::testing::PrintToString(l);
    EXPECT_FALSE(st.in_place);
    EXPECT_EQ(st.left, "");
  }
}
