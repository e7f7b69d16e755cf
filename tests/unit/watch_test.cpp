// Folder watching: the watched set, change events, folders that go away and
// come back, and bursts reaching the interface as a few batched events.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "core/dispatcher.hpp"
#include "support.hpp"
#include "watch/state.hpp"
#include "watch/watch.hpp"

using namespace velmor;
using namespace std::chrono_literals;
using velmor::test::TempDir;
namespace t = velmor::test;

namespace {

// state is a reference into shared, so tests and registered commands work on the same Watch.
struct WatchTest : ::testing::Test {
  t::TestApp ta;
  std::shared_ptr<watch::Watch> shared = std::make_shared<watch::Watch>();
  watch::Watch& state = *shared;
  TempDir d;

  void watch(const std::vector<std::string>& dirs) { watch::watch_dirs(state, ta.events, dirs); }
  // Copies the set under state.m, since the watcher may change it from another thread.
  std::set<std::string> watched() {
    std::lock_guard<std::mutex> l(state.m);
    return state.dirs;
  }

  std::vector<Json> batches;
  std::set<std::string> seen;
  // Drains the recorded events; each must be an fs-changed array of paths, and seen grows across
  // calls until settle clears it.
  void collect() {
    for (auto& [name, payload] : ta.events.take()) {
      EXPECT_EQ(name, "fs-changed");
      EXPECT_TRUE(payload.is_array());
      for (auto& p : payload) seen.insert(p.get<std::string>());
      batches.push_back(std::move(payload));
    }
  }
  // Waits until every path has been reported.
  bool saw(const std::vector<std::string>& paths, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      collect();
      bool all = true;
      for (auto& p : paths) all &= seen.count(p) > 0;
      if (all) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
  }
  // Lets pending batches arrive, then forgets everything seen.
  void settle(std::chrono::milliseconds quiet = 300ms) {
    std::this_thread::sleep_for(quiet);
    collect();
    seen.clear();
    batches.clear();
  }
};

}  // namespace

TEST(Normalise, ComponentWise) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/b/", "/a/b"}, {"/a//b", "/a/b"}, {"/a/./b/.", "/a/b"}, {"/", "/"},
      {"//", "/"},       {"a/b/", "a/b"},   {"./a", "./a"},       {"/a/../b", "/a/../b"},
  };
  // Repeated slashes, "." components and a trailing slash go, but ".." stays and a leading "./" on
  // a relative path is kept.
  for (const auto& [in, out] : cases) EXPECT_EQ(watch::normalise(in), out) << in;
}

TEST_F(WatchTest, WatchedSetFollowsTheList) {
  ASSERT_EQ(mkdir((d / "dir").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((d / "other").c_str(), 0755), 0);
  t::write_file(d / "file", "x");
  // A file, a missing path and spellings of the same folder all collapse to one entry for dir.
  watch({d / "file", d / "missing", d / "dir", d / "dir/", d.path() + "//dir"});
  EXPECT_EQ(watched(), std::set<std::string>{d / "dir"});
  watch({d / "dir/", d / "other"});
  EXPECT_EQ(watched(), (std::set<std::string>{d / "dir", d / "other"}));
  auto before = state.watcher;
  watch({d / "dir/", d / "other"});
  EXPECT_EQ(watched(), (std::set<std::string>{d / "dir", d / "other"}));
  // Repeated calls reuse the same watcher object.
  EXPECT_EQ(state.watcher, before) << "one watcher for the whole application";

  // An empty list unwatches everything; a write afterwards reports nothing.
  watch({});
  EXPECT_TRUE(watched().empty());
  settle();
  t::write_file(d / "dir/after", "x");
  std::this_thread::sleep_for(300ms);
  collect();
  EXPECT_TRUE(seen.empty()) << "an unwatched folder reports nothing";
}

TEST_F(WatchTest, CreateModifyDeleteRename) {
  ASSERT_EQ(mkdir((d / "sub").c_str(), 0755), 0);
  t::write_file(d / "existing", "x");
  watch({d.path()});

  t::write_file(d / "new.txt", "x");
  EXPECT_TRUE(saw({d / "new.txt"}));
  settle();

  t::write_file(d / "existing", "changed");
  EXPECT_TRUE(saw({d / "existing"}));
  settle();

  ASSERT_EQ(chmod((d / "existing").c_str(), 0600), 0);
  EXPECT_TRUE(saw({d / "existing"})) << "metadata changes count";
  settle();

  // A rename is reported under both the old and the new name.
  ASSERT_EQ(rename((d / "existing").c_str(), (d / "renamed").c_str()), 0);
  EXPECT_TRUE(saw({d / "existing", d / "renamed"}));
  settle();

  ASSERT_EQ(unlink((d / "renamed").c_str()), 0);
  EXPECT_TRUE(saw({d / "renamed"}));
  settle();

  // Not recursive; reading is not a change.
  t::write_file(d / "sub/deep.txt", "x");
  (void)t::read_file(d / "new.txt");
  std::this_thread::sleep_for(300ms);
  collect();
  EXPECT_EQ(seen.count(d / "sub/deep.txt"), 0u);
  EXPECT_EQ(seen.count(d / "new.txt"), 0u) << "reading produced an event";
}

TEST_F(WatchTest, DeletedAndRecreatedFolderIsStillWatched) {
  std::string w = d / "w";
  ASSERT_EQ(mkdir(w.c_str(), 0755), 0);
  watch({w});
  ASSERT_EQ(rmdir(w.c_str()), 0);
  EXPECT_TRUE(saw({w}));
  ASSERT_EQ(mkdir(w.c_str(), 0755), 0);
  // 600 ms gives the watcher time to find the recreated folder before a file is written in it.
  settle(600ms);  // the folder is found again
  t::write_file(w + "/inside.txt", "x");
  EXPECT_TRUE(saw({w + "/inside.txt"}));
  EXPECT_EQ(watched(), std::set<std::string>{w});
  // The interface's next list no longer finds it a folder: dropped.
  ASSERT_EQ(unlink((w + "/inside.txt").c_str()), 0);
  ASSERT_EQ(rmdir(w.c_str()), 0);
  // Asking again for a path that is no longer a folder removes it from the set.
  watch({w});
  EXPECT_TRUE(watched().empty());
}

TEST_F(WatchTest, FolderMovedAwayIsNotReportedUnderItsOldName) {
  std::string w = d / "w";
  ASSERT_EQ(mkdir(w.c_str(), 0755), 0);
  watch({w});
  // The move is reported under the old path, and later changes at the new place are not reported
  // under it.
  ASSERT_EQ(rename(w.c_str(), (d / "moved").c_str()), 0);
  EXPECT_TRUE(saw({w}));
  settle();
  t::write_file(d / "moved/x.txt", "x");
  std::this_thread::sleep_for(400ms);
  collect();
  EXPECT_EQ(seen.count(w + "/x.txt"), 0u);
  // A new folder at the watched path is picked up.
  ASSERT_EQ(mkdir(w.c_str(), 0755), 0);
  settle(600ms);
  t::write_file(w + "/y.txt", "y");
  EXPECT_TRUE(saw({w + "/y.txt"}));
}

TEST_F(WatchTest, LinkAndFolderShareOneWatch) {
  std::string real = d / "real", link = d / "link";
  ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  // Both names stay in the set and a change is reported under each.
  watch({real, link});
  EXPECT_EQ(watched(), (std::set<std::string>{link, real}));
  t::write_file(real + "/a", "x");
  EXPECT_TRUE(saw({real + "/a", link + "/a"}));
  // Dropping the link from the list keeps the real folder watched and stops reports under the
  // link's name.
  watch({real});
  settle();
  t::write_file(real + "/b", "x");
  EXPECT_TRUE(saw({real + "/b"})) << "unwatching the link keeps the folder watched";
  EXPECT_EQ(seen.count(link + "/b"), 0u);
}

// Ten thousand files must arrive as fewer than 200 batches, with no path repeated within one
// batch.
TEST_F(WatchTest, BurstOfTenThousandFilesArrivesInFewBatches) {
  watch({d.path()});
  const int n = 10000;
  std::vector<std::string> paths;
  for (int i = 0; i < n; ++i) {
    paths.push_back(d / ("f" + std::to_string(i)));
    t::write_file(paths.back(), "x");
  }
  // Every file is reported, or the folder itself when the kernel queue overflowed.
  auto end = std::chrono::steady_clock::now() + 20s;
  size_t reported = 0;
  while (std::chrono::steady_clock::now() < end) {
    collect();
    reported = 0;
    for (auto& p : paths) reported += seen.count(p);
    // The folder's own path stands in for all files when the kernel's event queue overflowed.
    if (reported == paths.size() || seen.count(d.path())) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(reported == paths.size() || seen.count(d.path())) << reported << " of " << n;
  EXPECT_LT(batches.size(), 200u) << "one event per change would flood the interface";
  for (auto& b : batches) {
    std::set<std::string> unique;
    for (auto& p : b) unique.insert(p.get<std::string>());
    EXPECT_EQ(unique.size(), b.size()) << "a path appears once per batch";
  }
}

TEST_F(WatchTest, CommandOnTheMainThread) {
  Dispatcher disp(ta.app);
  watch::register_commands(disp, shared);
  ASSERT_EQ(mkdir((d / "c").c_str(), 0755), 0);
  Answer got;
  bool answered = false;
  // A command on the "main" thread is answered before dispatch returns.
  ASSERT_TRUE(disp.dispatch({"watch_dirs", {{"dirs", {d / "c"}}}, false, "main"}, [&](Answer a) {
    got = std::move(a);
    answered = true;
  }));
  EXPECT_TRUE(answered) << "answered before dispatch returns";
  EXPECT_EQ(got.text, "null");
  EXPECT_EQ(watched(), std::set<std::string>{d / "c"});
  answered = false;
  // Arguments of the wrong type are refused with a text naming the argument and the command.
  disp.dispatch({"watch_dirs", {{"dirs", "notalist"}}, false, "main"}, [&](Answer a) {
    got = std::move(a);
    answered = true;
  });
  EXPECT_EQ(got.text,
            "invalid args `dirs` for command `watch_dirs`: invalid type: string \"notalist\", expected a sequence");
}
