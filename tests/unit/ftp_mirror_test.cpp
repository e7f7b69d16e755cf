// The FTP mirror against a scripted server: what is fetched again, what is
// cleaned up, the progress events, and names, roots and index keys that try
// to reach outside the mirror folder.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "core/error.hpp"
#include "ftp/conn.hpp"
#include "ftp/mirror.hpp"
#include "ftp_servers.hpp"
#include "search/search.hpp"
#include "sftp/state.hpp"
#include "support.hpp"

using namespace velmor;
using namespace velmor::ftp;
using velmor::test::FakeFtp;
using velmor::test::TempDir;

namespace {

// Each test gets a fake FTP server, a temporary cache home and one registered connection numbered
// n. The two maps script what the server serves and lists.
struct Mirror : ::testing::Test {
  FakeFtp fake;
  TempDir cache;
  test::TestApp t;
  Ftps ftps;
  uint32_t n = 0;
  std::map<std::string, std::string> files;  // remote path -> content
  std::map<std::string, std::string> times;  // remote path -> MLSD modify fact

  void SetUp() override {
    // Pointing the cache home at the temp dir puts every mirror folder under it, so expected paths
    // can be built from cache.path().
    setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
    fake.handler = [this](FakeFtp::Session& s, const std::string& verb, const std::string& arg) {
      // Only RETR is scripted here; the handler returns false for every other verb and true once
      // it has answered one.
      if (verb != "RETR") return false;
      auto it = files.find(arg);
      if (it == files.end()) {
        s.reply(550, "No such file");
        return true;
      }
      int d = s.accept_data();
      s.reply(150, "Opening");
      // send may write less than asked, so the loop resumes from off. MSG_NOSIGNAL keeps a client
      // that hangs up from raising SIGPIPE.
      size_t off = 0;
      while (off < it->second.size()) {
        ssize_t k = ::send(d, it->second.data() + off, it->second.size() - off, MSG_NOSIGNAL);
        if (k <= 0) break;
        off += size_t(k);
      }
      ::close(d);
      s.reply(226, "Done");
      return true;
    };
    // The label holds "../" and a non-ASCII letter to test how the mirror folder name is derived
    // from it.
    Params p{"client/../1 é", "Site", "127.0.0.1", uint16_t(fake.port()), "u", "p", TlsMode::Aucun};
    n = ftps.insert(std::make_shared<FtpConn>(p));
  }

  // Rebuilds the listings from `files`; `extra` adds raw rows per folder.
  void publish(std::map<std::string, std::string> extra = {}) {
    fake.listings.clear();
    for (auto& [path, content] : files) {
      // For "/www/d1/f1.php" dir is "/www/d1" and name "f1.php"; a file at the root gives an empty
      // dir, listed under "/".
      std::string dir = path.substr(0, path.rfind('/'));
      std::string name = path.substr(path.rfind('/') + 1);
      // Files without a scripted time get the same default modify fact.
      std::string t = times.count(path) ? times[path] : "20260101000000";
      fake.listings[dir.empty() ? "/" : dir] +=
          "type=file;size=" + std::to_string(content.size()) + ";modify=" + t + "; " + name + "\r\n";
      // every folder on the way is listed in its parent
      while (!dir.empty()) {
        std::string parent = dir.substr(0, dir.rfind('/'));
        std::string row = "type=dir;modify=20260101000000; " + dir.substr(dir.rfind('/') + 1) + "\r\n";
        auto& l = fake.listings[parent.empty() ? "/" : parent];
        // Each folder row is added to its parent only once, even when many files share the folder.
        if (l.find(row) == std::string::npos) l += row;
        dir = parent;
      }
    }
    for (auto& [dir, rows] : extra) fake.listings[dir] += rows;
  }

  // Mirror folder the code derives from the connection label.
  std::string folder() { return mirror_folder("client/../1 é"); }

  // Drains every recorded event and keeps only the mirror's progress payloads, so each call sees
  // just what happened since the last.
  std::vector<Json> events() {
    std::vector<Json> out;
    for (auto& [name, payload] : t.events.take())
      if (name == "ftp-miroir") out.push_back(payload);
    return out;
  }
};

TEST_F(Mirror, FirstRunSecondRunAndChanges) {
  // 60 files spread over three folders, enough for two progress events before the final one.
  for (int i = 0; i < 60; ++i)
    files["/www/d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".php"] = "x" + std::to_string(i);
  publish();
  // The expected folder replaces the slashes, dots and space of the label with underscores and
  // keeps "é".
  EXPECT_EQ(folder(), cache.path() + "/ch.tolvrik.velmor/ftp-miroir/client____1_é");
  // The trailing slash in "/www/" is dropped in the returned local path.
  std::string local = mirror(t.app, ftps, n, "/www/");
  EXPECT_EQ(local, folder() + "/www");
  auto ev = events();
  ASSERT_EQ(ev.size(), 3u);
  // Progress is reported after every 25 files, then a final event with done set.
  EXPECT_EQ(ev[0].dump(), R"({"done":false,"fetched":25,"label":"Site","scanned":25})");
  EXPECT_EQ(ev[1]["fetched"], 50);
  EXPECT_EQ(ev[2].dump(), R"({"done":true,"fetched":60,"label":"Site","scanned":60})");
  EXPECT_EQ(test::read_file(folder() + "/www/d1/f1.php"), "x1");
  auto index = Json::parse(test::read_file(folder() + "/.index.json"));
  EXPECT_EQ(index.size(), 60u);
  // The entry pairs the size of "x1" (2) with the default modify time in seconds.
  EXPECT_EQ(index["/www/d1/f1.php"], "2:1767225600");

  // Nothing changed on the server or on disk, so the second run fetches nothing but still scans
  // all 60.
  mirror(t.app, ftps, n, "/www");
  ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].dump(), R"({"done":true,"fetched":0,"label":"Site","scanned":60})");

  // changed, copy deleted, removed on the server, grown past the bound, exactly at it
  files["/www/d0/f0.php"] = "changed";
  ::unlink((folder() + "/www/d1/f1.php").c_str());
  files.erase("/www/d2/f2.php");
  files["/www/d0/f3.php"] = std::string(kMirrorFileMax + 1, 'b');
  files["/www/d1/f4.php"] = std::string(kMirrorFileMax, 'c');
  publish();
  mirror(t.app, ftps, n, "/www");
  ev = events();
  // Three fetches: the changed f0, the locally deleted f1 and f4 at exactly the bound. f3, now one
  // byte over, is not fetched.
  EXPECT_EQ(ev.back()["fetched"], 3);
  EXPECT_EQ(test::read_file(folder() + "/www/d0/f0.php"), "changed");
  EXPECT_EQ(test::read_file(folder() + "/www/d1/f1.php"), "x1");
  struct stat st;
  // f2 is gone from the server, so its local copy is removed.
  EXPECT_NE(::lstat((folder() + "/www/d2/f2.php").c_str(), &st), 0);
  // f3 had a local copy from earlier runs; growing past the bound removes it.
  EXPECT_NE(::lstat((folder() + "/www/d0/f3.php").c_str(), &st), 0);
  EXPECT_EQ(::lstat((folder() + "/www/d1/f4.php").c_str(), &st), 0);
  EXPECT_EQ(uint64_t(st.st_size), kMirrorFileMax);
  index = Json::parse(test::read_file(folder() + "/.index.json"));
  // 60 minus f2 and f3 gives 58.
  EXPECT_EQ(index.size(), 58u);  // one gone from the server, one grown past the bound
}

TEST_F(Mirror, SkipsGitNodeModulesLinksAndLoops) {
  files["/www/a.txt"] = "a";
  files["/www/.DS_Store"] = "d";
  files["/www/.git/config"] = "g";
  files["/www/node_modules/m.js"] = "m";
  // Besides .git and node_modules, this adds a symbolic link and a folder "loop" whose listing
  // shows itself again under the same unique fact U1.
  publish({{"/www", "type=OS.unix=slink:/etc; lnk\r\ntype=dir;unique=U1; loop\r\n"},
           {"/www/loop", "type=dir;unique=U1; loop\r\ntype=file;size=1; in-loop.txt\r\n"}});
  files["/www/loop/in-loop.txt"] = "l";
  mirror(t.app, ftps, n, "/www");
  auto index = Json::parse(test::read_file(folder() + "/.index.json"));
  std::vector<std::string> keys;
  for (auto& [k, v] : index.items()) keys.push_back(k);
  // .DS_Store is mirrored; the link, .git, node_modules and the repeat of loop are not. The keys
  // appear in sorted order.
  EXPECT_EQ(keys, (std::vector<std::string>{"/www/.DS_Store", "/www/a.txt", "/www/loop/in-loop.txt"}));
}

TEST_F(Mirror, StaysInsideItsFolder) {
  TempDir outside;
  test::write_file(outside / "victim.txt", "keep me");
  files["/www/ok.txt"] = "ok";
  // names a server might send: refused by the listing, or kept as plain names
  publish({{"/www",
            "type=file;size=1; ../../../escape.txt\r\ntype=file;size=1; ..\r\n"
            "type=dir; ..\r\ntype=file;size=1; a\\b.txt\r\ntype=cdir; /www\r\n"}});
  files["/www/a\\b.txt"] = "b";
  // an index someone edited: keys reaching outside the mirror
  std::string rel_victim = std::string("/www/../../../../../../../..") + outside.path() + "/victim.txt";
  ::system(("mkdir -p '" + folder() + "'").c_str());
  test::write_file(folder() + "/.index.json", Json{{rel_victim, "7:0"}, {"/www/x/../../../../victim", "1:0"}}.dump());
  mirror(t.app, ftps, n, "/www");
  EXPECT_EQ(test::read_file(outside / "victim.txt"), "keep me");
  EXPECT_EQ(test::read_file(folder() + "/www/a\\b.txt"), "b");
  struct stat st;
  EXPECT_NE(::lstat((cache.path() + "/escape.txt").c_str(), &st), 0);
  // Roots holding ".." or "." are refused with a fixed message before any work.
  for (const char* root : {"/www/../..", "..", "/www/./x"}) {
    try {
      mirror(t.app, ftps, n, root);
      ADD_FAILURE() << root;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), kMirrorRootRefused);
    }
  }
  // a link planted in the mirror is not followed when writing
  ::symlink(outside.path().c_str(), (folder() + "/www/sub").c_str());
  files["/www/sub/new.txt"] = "new";
  publish();
  EXPECT_THROW(mirror(t.app, ftps, n, "/www"), Error);
  EXPECT_NE(::lstat((outside / "new.txt").c_str(), &st), 0);
}

TEST_F(Mirror, StartFolderErrorChangesNothing) {
  files["/www/a.txt"] = "a";
  publish();
  mirror(t.app, ftps, n, "/www");
  std::string before = test::read_file(folder() + "/.index.json");
  events();
  try {
    // A missing start folder surfaces the server's 550 in the error, with no progress events and
    // the saved index left as it was.
    mirror(t.app, ftps, n, "/nope");
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("550"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(test::read_file(folder() + "/.index.json"), before);
  try {
    // 99 is no registered connection number.
    mirror(t.app, ftps, 99, "/www");
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Connexion fermée");
  }
}

TEST_F(Mirror, SearchMapsPathsBack) {
  files["/www/index.php"] = "a\nb\nneedle\n";
  files["/other/x.php"] = "needle\n";
  publish();
  sftp::Sftps sftps;
  place::Places p{t.app, sftps, ftps};
  // The search runs on the mirrored copy but reports remote paths and 1-based line numbers:
  // "needle" is the third line of index.php.
  auto hits = search::search_tour(p, place::Target::ftp(n), "/www/", "needle", false, 1000, std::nullopt);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].path, "/www/index.php");
  EXPECT_EQ(hits[0].line, 3u);
  // From "/" both files match, returned sorted by path.
  hits = search::search_tour(p, place::Target::ftp(n), "/", "needle", false, 1000, std::nullopt);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].path, "/other/x.php");
  EXPECT_EQ(hits[1].path, "/www/index.php");
}

// The mirror's index names every file: at the server's root it lies in the
// searched folder, yet it is never a hit, nor does it take a hit's place.
TEST_F(Mirror, SearchAtTheRootNeverAnswersTheIndex) {
  files["/www/index.php"] = "<?php include 'lib.php';\n";
  files["/www/lib.php"] = "<?php\n";
  files["/notes.txt"] = "see lib.php\nand lib.php again\n";
  publish();
  sftp::Sftps sftps;
  place::Places p{t.app, sftps, ftps};
  struct Case {
    std::string root, pattern;
    size_t limit;
    std::vector<std::pair<std::string, uint32_t>> want;
  };
  std::vector<Case> cases = {
      {"/", "lib.php", 1000, {{"/notes.txt", 1}, {"/notes.txt", 2}, {"/www/index.php", 1}}},
      {"", "lib.php", 1000, {{"/notes.txt", 1}, {"/notes.txt", 2}, {"/www/index.php", 1}}},
      {"/", "lib.php", 3, {{"/notes.txt", 1}, {"/notes.txt", 2}, {"/www/index.php", 1}}},
      {"/", "lib.php", 2, {{"/notes.txt", 1}, {"/notes.txt", 2}}},
      {"/", "1767225600", 1000, {}},  // a time only the index holds
      {"/www", "lib.php", 1000, {{"/www/index.php", 1}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.root + " " + c.pattern + " " + std::to_string(c.limit));
    auto hits = search::search_tour(p, place::Target::ftp(n), c.root, c.pattern, false, c.limit, std::nullopt);
    std::vector<std::pair<std::string, uint32_t>> got;
    for (auto& h : hits) got.emplace_back(h.path, h.line);
    EXPECT_EQ(got, c.want);
  }
  // The index must really hold "lib.php", so the empty results above come from excluding it, not
  // from its lacking the text.
  EXPECT_NE(test::read_file(folder() + "/.index.json").find("lib.php"), std::string::npos);
}

}  // namespace
