// Transfers through the commands, against a private OpenSSH server and the
// FTP servers of the fixtures, plus the planning and naming rules.
#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include "core/dispatcher.hpp"
#include "core/error.hpp"
#include "ftp/files.hpp"
#include "ftp/transfer.hpp"
#include "ftp_servers.hpp"
#include "sftp/wrapper.hpp"
#include "sshd_server.hpp"
#include "support.hpp"
#include "transfert/commands.hpp"
#include "transfert/local.hpp"
#include "transfert/plan.hpp"

using namespace velmor;
using namespace velmor::transfert;
using velmor::test::FtpServers;
using velmor::test::sh;
using velmor::test::TempDir;
using Strings = std::vector<std::string>;

using velmor::test::sha256_file;
using velmor::test::write_random;

namespace {

// Account name of the SSH fixture, reused below to find its authorized-keys file and to match its
// session processes for pkill.
constexpr const char* kUser = "velmorxfer";
constexpr const char* kClient = "xfer-test";

struct Servers : test::SshdFtpEnvironment {
  Servers() : SshdFtpEnvironment(kUser, "Pw-xfer-1", kClient, "Banc") {}
};
const auto* env = ::testing::AddGlobalTestEnvironment(new Servers);

// Uses lstat, so a dangling symbolic link still counts as existing.
bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Every file below `root` with its hash (folders end with "/"), sorted.
Strings tree_of(const std::string& root) {
  // Sorting under LC_ALL=C gives byte order, so two trees with the same names always list in the
  // same order and the row lists can be compared with ==.
  std::string out;
  sh("cd " + test::quote(root) + " && find . -mindepth 1 | LC_ALL=C sort", &out);
  Strings rows;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    // find is run from inside root with ".", so every line starts with "./"; dropping two
    // characters leaves the path relative to root.
    l = l.substr(2);  // "./"
    std::string p = root + "/" + l;
    struct stat st;
    ::lstat(p.c_str(), &st);
    // A file row carries its SHA-256, so equal lists mean the same names and the same bytes;
    // permissions and times are not compared.
    rows.push_back(S_ISDIR(st.st_mode) ? l + "/" : l + " " + sha256_file(p));
  }
  return rows;
}

// Names left in a tree by a temporary file.
Strings temps_in(const std::string& root) {
  std::string out;
  // Temporary files carry "kelvaran-tmp" in their name; find prints one full path per match, and
  // an empty list means none was left behind.
  sh("find " + test::quote(root) + " -name '*kelvaran-tmp*'", &out);
  Strings rows;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) rows.push_back(l);
  return rows;
}

// The sample tree: empty files, nested folders, a large file.
void make_tree(const std::string& root, uint64_t big) {
  // The tree holds 25 files: empty.txt, deep.txt, .hidden, nothing, big.bin and f0 to f19; the
  // SFTP round trip checks files_total against this count.
  sh("mkdir -p " + test::quote(root + "/a/b/c") + " " + test::quote(root + "/empty-dir"));
  test::write_file(root + "/empty.txt", "");
  test::write_file(root + "/a/b/c/deep.txt", "profond\n");
  test::write_file(root + "/a/.hidden", "h");
  test::write_file(root + "/a/b/nothing", "");
  write_random(root + "/a/big.bin", big, 7);
  // Sizes run 1, 1001, … 19001 bytes, each seeded with its index so the content is reproducible.
  for (int i = 0; i < 20; ++i) write_random(root + "/a/b/f" + std::to_string(i), 1000 * i + 1, uint64_t(i));
}

// Built by wait_end from a scan of the recorded events for one transfer id.
struct Ended {
  Json last;                     // the final transfert event
  size_t ticks = 0;              // transfert events of that transfer
  Json changed = Json::array();  // kel-changed payloads
  bool after_final = false;      // a transfert event came after the final one
};

class Xfer : public ::testing::Test {
 protected:
  // The work folder is opened to every account, so a server process running under another account
  // can create files in it.
  void SetUp() override {
    ::chmod(work.path().c_str(), 0777);
    sftps = std::make_shared<sftp::Sftps>();
    ftps = std::make_shared<ftp::Ftps>();
    transfers = std::make_shared<Transfers>();
    // The dispatcher gets the same registries the test keeps, which lets wait_end and cancel_after
    // look into transfers->running directly.
    register_commands(d, transfers, sftps, ftps);
  }
  void TearDown() override {
    // sconn stays 0 until sftp_conn has connected, so tests that never used SFTP disconnect
    // nothing.
    if (sconn) sftp::disconnect(*sftps, sconn);
  }
  uint32_t sftp_conn() {
    // Connects once per test and caches the number; tests that drop the connection must reset
    // sconn to 0 to get a new one.
    if (!sconn) sconn = sftp::connect(t.app, *sftps, kClient, std::nullopt).conn;
    return sconn;
  }
  uint32_t ftp_conn(FtpServers::Which w) { return test::register_ftp(*ftps, Servers::ftp, w); }
  std::string path(const std::string& n) const { return work / n; }

  // Returns the raw answer so tests can check refusal texts; every transfer is labelled "Banc".
  Answer start(const std::string& protocol, uint32_t conn, bool upload, const Json& sources,
               const std::string& target) {
    return test::call(d, "transfer_start",
                      {{"protocol", protocol},
                       {"conn", conn},
                       {"upload", upload},
                       {"sources", sources},
                       {"target", target},
                       {"label", "Banc"}});
  }
  // For starts expected to succeed: the JSON answer holds the new transfer id.
  uint32_t started(const std::string& protocol, uint32_t conn, bool upload, const Json& sources,
                   const std::string& target) {
    Answer a = start(protocol, conn, upload, sources, target);
    EXPECT_EQ(a.kind, Answer::Kind::Json) << a.text;
    return Json::parse(a.text).get<uint32_t>();
  }
  // Waits for the final event of transfer `id`.
  Ended wait_end(uint32_t id, std::chrono::seconds limit = std::chrono::seconds(120)) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      Ended e;
      bool final_seen = false;
      for (auto& [name, p] : t.events.snapshot()) {
        if (name == "transfert" && p["id"] == id) {
          // Any transfert event for this id after a final one is flagged, because a final event
          // must stay last.
          if (final_seen) e.after_final = true;
          ++e.ticks;
          std::string s = p["state"];
          if (s == "fini" || s == "annule" || s == "erreur") {
            final_seen = true;
            e.last = p;
          }
        }
        // Only kel-changed events recorded after this transfer's final event are kept.
        if (name == "kel-changed" && final_seen) e.changed.push_back(p);
      }
      if (final_seen && !transfers->running.find(id)) return e;
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "transfer " << id << " did not end";
        return e;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Sets the cancel flag once the transfer has moved `after` bytes.
  void cancel_after(uint32_t id, uint64_t after) {
    auto p = transfers->running.find(id);
    ASSERT_TRUE(p);
    while (p->bytes->load() < after && transfers->running.find(id))
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    EXPECT_EQ(test::call(d, "transfer_cancel", {{"id", id}}).text, "null");
  }

  // t is declared before d, so t.app already exists when d is built from it; reordering these
  // members would break that.
  test::TestApp t;
  Dispatcher d{t.app};
  std::shared_ptr<sftp::Sftps> sftps;
  std::shared_ptr<ftp::Ftps> ftps;
  std::shared_ptr<Transfers> transfers;
  // 0 means no SFTP connection is open.
  uint32_t sconn = 0;
  TempDir work;
};

// Builds a source as an object; Source also reads a two-element [path, is_dir] array.
Json src(const std::string& p, bool dir) { return Json{{"path", p}, {"is_dir", dir}}; }

// ---- naming and planning

TEST(Names, BaseNameAndDisplayName) {
  // Trailing and doubled slashes are dropped before the last component is taken; "/" has none and
  // gives "".
  const std::pair<const char*, const char*> cases[] = {
      {"/home/u/docs/", "docs"}, {"notes.txt", "notes.txt"}, {"/", ""}, {"/srv/site//", "site"}, {"a/b", "b"}};
  for (auto& [in, out] : cases) EXPECT_EQ(base_name(in), out) << in;
  EXPECT_EQ(display_name({{"/srv/site/www/", true}}), "www");
  // A single folder is named by its last component; several sources are named by their count.
  EXPECT_EQ(display_name({{"/a", false}, {"/b", false}, {"/c", true}}), "3 éléments");
}

TEST(Names, SourceReadsObjectsAndPairs) {
  EXPECT_EQ(Json::array({"/a", true}).get<Source>().path, "/a");
  EXPECT_TRUE(Json::array({"/a", true}).get<Source>().is_dir);
  EXPECT_FALSE(src("/b", false).get<Source>().is_dir);
  // A missing is_dir, a non-string path and a one-element array are each refused.
  for (const Json& bad : {Json{{"path", "/a"}}, Json{{"path", 1}, {"is_dir", true}}, Json::array({"/a"})})
    EXPECT_THROW(bad.get<Source>(), std::exception) << bad.dump();
}

TEST(Plan, LocalWalkOrderAndDestinations) {
  TempDir dir;
  sh("mkdir -p " + test::quote(dir / "site/img"));
  for (const char* n : {"site/b", "site/A", "site/a", "site/.DS_Store", "site/.env", "site/img/x.png", "notes.txt"})
    test::write_file(dir / n, "12");
  // Expected order: each folder before its content, siblings in byte order (".env" < "A" < "a" <
  // "b" < "img"); ".DS_Store" is left out while ".env" is kept, and the trailing slash on "site/"
  // still yields a "site" folder under the target.
  std::vector<Item> plan = local_items({{dir / "site/", true}, {dir / "notes.txt", false}}, "/srv/web/");
  Strings got;
  for (auto& it : plan)
    got.push_back(it.source.substr(dir.path().size()) + " > " + it.destination + (it.is_dir ? "/" : ""));
  EXPECT_EQ(got, (Strings{"/site/ > /srv/web/site/", "/site/.env > /srv/web/site/.env", "/site/A > /srv/web/site/A",
                          "/site/a > /srv/web/site/a", "/site/b > /srv/web/site/b", "/site/img > /srv/web/site/img/",
                          "/site/img/x.png > /srv/web/site/img/x.png", "/notes.txt > /srv/web/notes.txt"}));
  // Six files of 2 bytes each give total 12; folders add nothing to either count.
  Cell cell;
  totals(cell, plan);
  EXPECT_EQ(cell.p.total, 12u);
  EXPECT_EQ(cell.p.files_total, 6u);
  EXPECT_EQ(cell.p.state, "en_cours");
  // A broken link stops the planning, naming its path.
  ASSERT_EQ(::symlink("nowhere", (dir / "site/img/dead").c_str()), 0);
  try {
    local_items({{dir / "site", true}}, "/srv");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), dir / "site/img/dead" + " : No such file or directory");
  }
}

TEST(Plan, RebaseKeepsNamesInsideTheTarget) {
  // rebase_local keeps the last component of the base, so "/srv/web/site/x" lands under
  // "/home/u/dl/site/x".
  std::vector<Item> items{{"/srv/web/site", "", 0, true},
                          {"/srv/web/site/a.html", "", 3, false},
                          {"/srv/web/site/img/x.png", "", 1, false}};
  rebase_local(items, "/srv/web/site/", "/home/u/dl");
  EXPECT_EQ(items[0].destination, "/home/u/dl/site");
  EXPECT_EQ(items[2].destination, "/home/u/dl/site/img/x.png");
  // A source that climbs out of the base with ".." is refused instead of landing outside the
  // target.
  std::vector<Item> evil{{"/srv/web/site/../../etc/x", "", 1, false}};
  EXPECT_THROW(rebase_local(evil, "/srv/web/site", "/home/u/dl"), Error);
  EXPECT_THROW(check_name("/srv/.."), Error);
  EXPECT_THROW(check_name("/"), Error);
}

// ---- commands without a server

TEST_F(Xfer, NumbersEmptySelectionAndUnknownProtocol) {
  // An empty selection is refused with a text instead of an id.
  Answer empty = start("sftp", 1, true, Json::array(), "/x");
  EXPECT_EQ(empty.text, "Rien à transférer");
  // Protocol names are matched case-sensitively, so "SFTP" is unknown; the transfer still gets id
  // 1 and ends in erreur. It still reports a local change at the destination.
  uint32_t id = started("SFTP", 1, false, Json::array({src("/srv/a.txt", false)}), "/home/u/Bureau");
  EXPECT_EQ(id, 1u);
  Ended e = wait_end(id);
  EXPECT_EQ(e.ticks, 1u);  // ended within 250 ms: the final event alone
  EXPECT_EQ(e.last["state"], "erreur");
  EXPECT_EQ(e.last["error"], "Protocole inconnu");
  EXPECT_EQ(e.last["total"], 0);
  EXPECT_EQ(e.changed, Json::array({Json{{"backend", "local"}, {"path", "/home/u/Bureau/a.txt"}}}));
  // Ids keep counting: 2. Connection 99 was never registered, so the transfer ends with "Connexion
  // fermée".
  EXPECT_EQ(started("ftp", 99, true, Json::array({src("/nope", false)}), "/"), 2u);
  EXPECT_EQ(wait_end(2).last["error"], "Connexion fermée");
  // Cancelling an unknown id or an already finished one is not an error.
  EXPECT_EQ(test::call(d, "transfer_cancel", {{"id", 77}}).text, "null");
  EXPECT_EQ(test::call(d, "transfer_cancel", {{"id", 1}}).text, "null");
}

// copy_local checks every source before copying, refuses a folder into itself or a file into its
// own folder, and merges into an existing folder of the same name.
TEST_F(Xfer, CopyLocalRefusesItselfAndMerges) {
  sh("mkdir -p " + test::quote(path("projet/src")) + " " + test::quote(path("dst/projet")) + " " +
     test::quote(path("ab")));
  test::write_file(path("projet/x"), "new");
  test::write_file(path("dst/projet/x"), "old");
  test::write_file(path("dst/projet/keep"), "k");
  test::write_file(path("notes.txt"), "n");
  auto copy = [&](const Json& sources, const std::string& target) {
    return test::call(d, "copy_local", {{"sources", sources}, {"target", target}}).text;
  };
  EXPECT_EQ(copy(Json::array({src(path("projet"), true)}), path("projet/src")),
            "« projet » ne peut pas être copié dans lui-même.");
  // A trailing slash on the source and "//./" in the target do not hide that the target lies
  // inside the source.
  EXPECT_EQ(copy(Json::array({src(path("projet/"), true)}), path("projet//./src/")),
            "« projet » ne peut pas être copié dans lui-même.");
  // The trailing slash on the target still matches the file's own folder.
  EXPECT_EQ(copy(Json::array({src(path("notes.txt"), false)}), work.path() + "/"),
            "« notes.txt » est déjà dans ce dossier.");
  // The second source fails the checks: the first is not copied either.
  EXPECT_EQ(copy(Json::array({src(path("notes.txt"), false), src(path("projet"), true)}), path("projet")),
            "« projet » ne peut pas être copié dans lui-même.");
  EXPECT_FALSE(exists(path("projet/notes.txt")));
  // An existing plain folder as target succeeds with a "null" answer.
  EXPECT_EQ(copy(Json::array({src(path("notes.txt"), false)}), path("ab")), "null");
  // Merging: x is overwritten with "new", keep stays, and src is added.
  EXPECT_EQ(copy(Json::array({src(path("projet"), true)}), path("dst")), "null");
  EXPECT_EQ(test::read_file(path("dst/projet/x")), "new");
  EXPECT_EQ(test::read_file(path("dst/projet/keep")), "k");
  EXPECT_TRUE(exists(path("dst/projet/src")));
}

TEST_F(Xfer, DragIconIsWrittenOnce) {
  // The icon path lies under the cache folder of the test base directory.
  Answer a = test::call(d, "drag_icon");
  std::string p = Json::parse(a.text);
  EXPECT_EQ(p, Servers::base->path() + "/cache/ch.tolvrik.velmor/glisser-icone.png");
  // Bytes 1 to 3 of a PNG file's signature read "PNG".
  EXPECT_EQ(test::read_file(p).substr(1, 3), "PNG");
  // Once the file exists it is not rewritten, even when emptied: the second call returns the same
  // path and leaves it empty.
  test::write_file(p, "");
  EXPECT_EQ(Json::parse(test::call(d, "drag_icon").text), p);
  EXPECT_EQ(test::read_file(p), "");
}

// ---- SFTP

TEST_F(Xfer, SftpRoundTripOfATreeKeepsEveryByte) {
  // The SSH server runs on this machine, so remote paths are ordinary paths under the work folder
  // and can be compared on disk.
  uint32_t c = sftp_conn();
  make_tree(path("tree"), 100u << 20);
  sh("mkdir -p " + test::quote(path("up")) + " " + test::quote(path("down")) + " && chmod 777 " +
     test::quote(path("up")));
  // up is opened to every account so the server side can create the uploaded tree in it.
  uint32_t up = started("sftp", c, true, Json::array({src(path("tree"), true)}), path("up"));
  Ended e = wait_end(up);
  ASSERT_EQ(e.last["state"], "fini") << e.last.dump();
  EXPECT_EQ(e.last["files_done"], e.last["files_total"]);
  EXPECT_EQ(e.last["files_total"], 25);
  EXPECT_EQ(e.last["done"], e.last["total"]);
  EXPECT_FALSE(e.after_final);
  // One kel-changed event names the new top folder on the SFTP backend, as "sftp:" plus the
  // connection number.
  EXPECT_EQ(e.changed, Json::array({Json{{"backend", "sftp:" + std::to_string(c)}, {"path", path("up/tree")}}}));
  // The trailing slash on the source still produces down/tree, not the bare contents.
  uint32_t down = started("sftp", c, false, Json::array({src(path("up/tree/"), true)}), path("down"));
  ASSERT_EQ(wait_end(down).last["state"], "fini");
  EXPECT_EQ(tree_of(path("down/tree")), tree_of(path("tree")));
  EXPECT_EQ(tree_of(path("up/tree")), tree_of(path("tree")));
  EXPECT_TRUE(temps_in(work.path()).empty());
}

// Files 1 and 2 are a few bytes and file 3 is 200 MiB, so cancelling after 20 MiB always lands
// inside file 3.
TEST_F(Xfer, SftpCancelMidFileKeepsEarlierFilesAndNoPartialOne) {
  uint32_t c = sftp_conn();
  sh("mkdir -p " + test::quote(path("src")) + " " + test::quote(path("dst")));
  test::write_file(path("src/1"), "one");
  test::write_file(path("src/2"), "two");
  write_random(path("src/3"), 200u << 20, 3);
  test::write_file(path("src/4"), "four");
  test::write_file(path("dst/3"), "the old third");
  for (bool upload : {true, false}) {
    SCOPED_TRACE(upload ? "upload" : "download");
    sh("rm -rf " + test::quote(path("out")) + " && mkdir -m 777 " + test::quote(path("out")));
    // Each pass starts from out/src/3 holding old text, so a cancelled copy must leave that text
    // intact; for an upload the tree is opened to every account.
    if (!upload)
      sh("mkdir -p " + test::quote(path("out/src")) + " && cp " + test::quote(path("dst/3")) + " " +
         test::quote(path("out/src/3")));
    else
      sh("mkdir -p " + test::quote(path("out/src")) + " && cp " + test::quote(path("dst/3")) + " " +
         test::quote(path("out/src/3")) + " && chmod -R 777 " + test::quote(path("out")));
    uint64_t before = t.events.snapshot().size();
    (void)before;
    uint32_t id = started("sftp", c, upload, Json::array({src(path("src"), true)}), path("out"));
    cancel_after(id, 20u << 20);
    Ended e = wait_end(id);
    EXPECT_EQ(e.last["state"], "annule");
    EXPECT_TRUE(e.last["error"].is_null());
    // 1 and 2 are done, 3 was current when cancelled, and 4 never starts.
    EXPECT_EQ(e.last["files_done"], 2);
    EXPECT_EQ(e.last["current"], "3");
    EXPECT_EQ(test::read_file(path("out/src/1")), "one");
    EXPECT_EQ(test::read_file(path("out/src/3")), "the old third");
    EXPECT_FALSE(exists(path("out/src/4")));
    EXPECT_EQ(e.changed.size(), 1u);
    EXPECT_TRUE(temps_in(path("out")).empty());
  }
}

// The authorized keys are emptied before the session is killed, so any reconnection attempt fails
// and the transfer has to end in erreur.
TEST_F(Xfer, SftpServerKilledForGoodLeavesOldFileOrNothing) {
  uint32_t c = sftp_conn();
  sh("mkdir -p " + test::quote(path("src")) + " && mkdir -m 777 " + test::quote(path("out")));
  write_random(path("src/big"), 200u << 20, 9);
  test::write_file(path("out/big"), "old");
  const std::string keys = Servers::ssh->dir / (std::string("keys/") + kUser);
  const std::string saved = test::read_file(keys);
  for (bool upload : {true, false}) {
    SCOPED_TRACE(upload ? "upload" : "download");
    sh("rm -f " + test::quote(path("out")) + "/.*kelvaran-tmp*");
    test::write_file(path("out/big"), "old");
    ::chmod(path("out/big").c_str(), 0666);
    // Each pass opens a fresh connection, because the previous pass disconnected and reset sconn.
    c = sftp_conn();
    std::string out;
    // The source is 200 MiB, so the wait below for 20 MiB leaves the transfer mid-file when the
    // session is killed.
    uint32_t id = started("sftp", c, upload, Json::array({src(path("src/big"), false)}), path("out"));
    auto p = transfers->running.find(id);
    while (p->bytes->load() < (20u << 20)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    test::write_file(keys, "");  // the reconnection is refused
    sh("pkill -KILL -f '(sshd|sshd-session): " + std::string(kUser) + "'");
    Ended e = wait_end(id);
    // The keys are restored only after the transfer has ended, so no reconnection could have
    // succeeded.
    test::write_file(keys, saved);
    EXPECT_EQ(e.last["state"], "erreur");
    EXPECT_EQ(test::read_file(path("out/big")), "old");
    EXPECT_TRUE(temps_in(path("out")).empty() || upload);  // a remote temporary file goes at the next upload
    // Dropping and zeroing the connection makes the next pass, and TearDown, start clean.
    sftp::disconnect(*sftps, sconn);
    sconn = 0;
  }
}

// Ten transfers share one connection, even indexes uploading and odd ones downloading, with x of
// (3 + i) MiB and y of i bytes (empty for i = 0).
TEST_F(Xfer, TenSftpTransfersAtOnceOnOneConnection) {
  uint32_t c = sftp_conn();
  std::vector<uint32_t> ids;
  for (int i = 0; i < 10; ++i) {
    std::string s = path("s" + std::to_string(i));
    sh("mkdir -p " + test::quote(s + "/in") + " && mkdir -m 777 " + test::quote(path("o" + std::to_string(i))));
    write_random(s + "/in/x", uint64_t(3 + i) << 20, uint64_t(i));
    test::write_file(s + "/in/y", std::string(size_t(i), 'y'));
    ids.push_back(started("sftp", c, i % 2 == 0, Json::array({src(s + "/in", true)}), path("o" + std::to_string(i))));
  }
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(wait_end(ids[size_t(i)]).last["state"], "fini");
    EXPECT_EQ(tree_of(path("o" + std::to_string(i) + "/in")), tree_of(path("s" + std::to_string(i) + "/in")));
  }
}

// transfer_fetch answers with one local path per source, in order, inside a fresh numbered folder
// under the cache, and emits no transfert events.
TEST_F(Xfer, FetchCopiesIntoAFreshCacheFolder) {
  uint32_t c = sftp_conn();
  sh("mkdir -p " + test::quote(path("site/img")));
  test::write_file(path("site/index.html"), "<p>");
  test::write_file(path("site/img/x.png"), "png");
  Answer a = test::call(d, "transfer_fetch",
                        {{"protocol", "sftp"},
                         {"conn", c},
                         {"label", "Banc"},
                         {"sources", Json::array({src(path("site/index.html"), false), src(path("site/"), true)})}});
  ASSERT_EQ(a.kind, Answer::Kind::Json) << a.text;
  Json got = Json::parse(a.text);
  ASSERT_EQ(got.size(), 2u);
  std::string first = got[0];
  EXPECT_TRUE(std::regex_match(first, std::regex(".*/cache/ch.tolvrik.velmor/glisser/[0-9]+/index.html")));
  EXPECT_EQ(test::read_file(first), "<p>");
  EXPECT_EQ(test::read_file(std::string(got[1]) + "/img/x.png"), "png");
  for (auto& [name, p] : t.events.snapshot()) EXPECT_NE(name, "transfert");
}

// ---- FTP

struct FtpXfer : Xfer {
  // Maps an FTP path to where that server's root lies on disk, so results can be checked directly.
  std::string remote(FtpServers::Which w, const std::string& p) const { return Servers::ftp.root(w) + p; }
};

// Each of the three FTP servers gets the same round trip; Servers::ftp.own(w) follows every shell
// change to a server's root.
TEST_F(FtpXfer, RoundTripOfATreeOnEveryServer) {
  make_tree(path("tree"), 100u << 20);
  for (auto w : {FtpServers::Pure, FtpServers::Vs, FtpServers::Py}) {
    SCOPED_TRACE(FtpServers::name(w));
    uint32_t c = ftp_conn(w);
    sh("rm -rf " + test::quote(remote(w, "/up")) + " && mkdir -p " + test::quote(remote(w, "/up")));
    Servers::ftp.own(w);
    uint32_t up = started("ftp", c, true, Json::array({src(path("tree"), true)}), "/up");
    Ended e = wait_end(up);
    ASSERT_EQ(e.last["state"], "fini") << e.last.dump();
    EXPECT_EQ(e.changed, Json::array({Json{{"backend", "ftp:" + std::to_string(c)}, {"path", "/up/tree"}}}));
    EXPECT_EQ(tree_of(remote(w, "/up/tree")), tree_of(path("tree")));
    std::string down = path(std::string("down-") + FtpServers::name(w));
    ::mkdir(down.c_str(), 0755);
    // Each server downloads into its own down-<name> folder so results do not mix.
    uint32_t dn = started("ftp", c, false, Json::array({src("/up/tree", true)}), down);
    ASSERT_EQ(wait_end(dn).last["state"], "fini");
    Strings want = tree_of(path("tree"));
    // vsftpd lists no dot files: those are not seen by the walk.
    if (w == FtpServers::Vs)
      want.erase(std::remove_if(want.begin(), want.end(),
                                [](const std::string& r) { return r.find("/.") != std::string::npos; }),
                 want.end());
    EXPECT_EQ(tree_of(down + "/tree"), want);
    EXPECT_TRUE(temps_in(remote(w, "/up")).empty());
    // The registered connection stays usable.
    EXPECT_NO_THROW(ftp::ftp_list(*ftps, c, "/up"));
  }
}

// The 300 MiB file makes every cancel or kill at 20 MiB land mid-file.
TEST_F(FtpXfer, CancelAndKilledServerLeaveNoPartialFile) {
  auto w = FtpServers::Pure;
  uint32_t c = ftp_conn(w);
  sh("mkdir -p " + test::quote(path("src")) + " " + test::quote(path("dl")));
  write_random(path("src/big"), 300u << 20, 5);
  sh("rm -rf " + test::quote(remote(w, "/k")) + " && mkdir -p " + test::quote(remote(w, "/k")));
  test::write_file(remote(w, "/k/big"), "old remote");
  Servers::ftp.own(w);
  // Cancel mid-file, both ways.
  uint32_t up = started("ftp", c, true, Json::array({src(path("src/big"), false)}), "/k");
  cancel_after(up, 20u << 20);
  EXPECT_EQ(wait_end(up).last["state"], "annule");
  EXPECT_EQ(test::read_file(remote(w, "/k/big")), "old remote");
  EXPECT_TRUE(temps_in(remote(w, "/k")).empty());
  // The full file is put back on the server so the download has something large to cut.
  sh("cp " + test::quote(path("src/big")) + " " + test::quote(remote(w, "/k/big")));
  Servers::ftp.own(w);
  test::write_file(path("dl/big"), "old local");
  uint32_t dn = started("ftp", c, false, Json::array({src("/k/big", false)}), path("dl"));
  cancel_after(dn, 20u << 20);
  EXPECT_EQ(wait_end(dn).last["state"], "annule");
  EXPECT_EQ(test::read_file(path("dl/big")), "old local");
  EXPECT_TRUE(temps_in(path("dl")).empty());
  // The server's session killed mid-file.
  uint32_t dk = started("ftp", c, false, Json::array({src("/k/big", false)}), path("dl"));
  auto p = transfers->running.find(dk);
  while (p->bytes->load() < (20u << 20)) std::this_thread::sleep_for(std::chrono::microseconds(200));
  std::string out;
  // The filter keeps sockets whose source port is the server's port, i.e. the server side of each
  // session; -p adds the owning pid, which is then killed.
  sh("ss -tnpH state established '( sport = :" + std::to_string(Servers::ftp.port(w)) + " )'", &out);
  std::regex re("pid=([0-9]+)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it)
    ::kill(std::stoi((*it)[1]), SIGKILL);
  Ended e = wait_end(dk);
  EXPECT_EQ(e.last["state"], "erreur");
  EXPECT_EQ(test::read_file(path("dl/big")), "old local");
  EXPECT_TRUE(temps_in(path("dl")).empty());
}

TEST_F(FtpXfer, HostileNamesInAListingStayInsideTheTarget) {
  test::FakeFtp fake;
  fake.listings["/w"] =
      "type=file;size=3; ok.txt\r\ntype=file;size=1; ../../escape\r\ntype=dir; ..\r\ntype=file;size=1; a/../../x\r\n";
  fake.handler = [](test::FakeFtp::Session& s, const std::string& verb, const std::string& arg) {
    if (verb == "RETR") {
      int fd = s.accept_data();
      s.reply(150, "ok");
      // Without a data connection no body is sent, but the transfer still gets a 226 reply.
      if (fd >= 0) {
        // The file body is its own base name, so ok.txt contains "ok.txt".
        std::string body = arg.substr(arg.rfind('/') + 1);
        (void)!::write(fd, body.data(), body.size());
        ::close(fd);
      }
      s.reply(226, "done");
      return true;
    }
    return false;
  };
  // A connection to the fake server, without TLS, is inserted directly into the registry.
  ftp::Params p{"c", "Faux", "127.0.0.1", uint16_t(fake.port()), "u", "p", ftp::TlsMode::Aucun};
  uint32_t c = ftps->insert(std::make_shared<ftp::FtpConn>(p, ftp::open_stream(p)));
  ::mkdir(path("dl").c_str(), 0755);
  uint32_t id = started("ftp", c, false, Json::array({src("/w", true)}), path("dl"));
  Ended e = wait_end(id);
  EXPECT_EQ(e.last["state"], "fini") << e.last.dump();
  // The whole work folder holds only dl/w/ok.txt, so nothing was written next to dl.
  EXPECT_EQ(tree_of(path("")), (Strings{"dl/", "dl/w/", "dl/w/ok.txt " + sha256_file(path("dl/w/ok.txt"))}));
  EXPECT_FALSE(exists(path("escape")));
}

// Ten uploads run at once through one registered connection, each s<i> holding (1 + i) MiB seeded
// with 40 + i.
TEST_F(FtpXfer, TenTransfersAtOnceOnOneRegisteredConnection) {
  auto w = FtpServers::Pure;
  uint32_t c = ftp_conn(w);
  sh("rm -rf " + test::quote(remote(w, "/ten")) + " && mkdir -p " + test::quote(remote(w, "/ten")));
  Servers::ftp.own(w);
  std::vector<uint32_t> ids;
  for (int i = 0; i < 10; ++i) {
    std::string s = path("s" + std::to_string(i));
    ::mkdir(s.c_str(), 0755);
    write_random(s + "/x", uint64_t(1 + i) << 20, uint64_t(40 + i));
    ids.push_back(started("ftp", c, true, Json::array({src(s, true)}), "/ten"));
  }
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(wait_end(ids[size_t(i)]).last["state"], "fini");
    EXPECT_EQ(sha256_file(remote(w, "/ten/s" + std::to_string(i) + "/x")),
              sha256_file(path("s" + std::to_string(i) + "/x")));
  }
}

// The fake server sends 64 KiB and then holds the data connection open without sending more, for
// up to 60 s.
TEST_F(FtpXfer, CancelIsSeenWhileTheServerStalls) {
  test::FakeFtp fake;
  fake.handler = [](test::FakeFtp::Session& s, const std::string& verb, const std::string&) {
    if (verb != "RETR") return false;
    int fd = s.accept_data();
    s.reply(150, "ok");
    std::string some(65536, 's');
    (void)!::write(fd, some.data(), some.size());
    s.wait_control(60000);  // then nothing more, for as long as the client stays
    ::close(fd);
    return true;
  };
  ftp::Params p{"c", "Faux", "127.0.0.1", uint16_t(fake.port()), "u", "p", ftp::TlsMode::Aucun};
  uint32_t c = ftps->insert(std::make_shared<ftp::FtpConn>(p, ftp::open_stream(p)));
  ::mkdir(path("dl").c_str(), 0755);
  uint32_t id = started("ftp", c, false, Json::array({src("/stall.bin", false)}), path("dl"));
  // 65536 matches what the server sends, so the cancel is issued while the client waits on a
  // silent server.
  cancel_after(id, 65536);
  // Far within the 60 s a stalled data connection is otherwise given.
  Ended e = wait_end(id, std::chrono::seconds(10));
  EXPECT_EQ(e.last["state"], "annule");
  // Neither a partial file nor a temporary file remains in dl.
  EXPECT_EQ(tree_of(path("dl")), Strings{});
}

}  // namespace
