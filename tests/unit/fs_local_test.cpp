// Local file commands on a real file system: listing, reading limits and
// windows, saves (conflict, mode, concurrency, planted links), creation,
// renaming, the trash, the home folder, and the commands' dispatcher table.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "core/dispatcher.hpp"
#include "core/error.hpp"
#include "fs/atomic.hpp"
#include "fs/fs.hpp"
#include "fs/path.hpp"
#include "support.hpp"

using namespace velmor;
using namespace velmor::fs;
using velmor::test::TempDir;
using velmor::test::TestApp;
namespace t = velmor::test;

namespace {

// The Trash test expects the trash under this object's folder, so delete_path must find that
// folder as the home folder.
test::PrivateHome g_home;

template <class F>
std::string error_of(F f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

// Makes an empty file and extends it with truncate to `size` bytes, so the 100 MiB cases need no
// large write.
void sized_file(const std::string& path, uint64_t size) {
  t::write_file(path, "");
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
}

// lstat reports a link's own mode, not its target's, which lets the save test check that a link
// became a regular file.
mode_t mode_of(const std::string& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}

// Lists a folder's names without "." and "..", sorted, so tests can prove that no temporary file
// was left behind.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  while (auto* e = readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// Lines of `width` bytes (line feed included) up to `total` bytes.
std::string lines(uint64_t total, size_t width, char fill = 'x') {
  // Each line holds width - 1 fill bytes and a line feed, and the tail that cannot hold a whole
  // line gets no line feed. For example, lines(300, 7) gives 42 lines (294 bytes) followed by 6
  // fill bytes.
  std::string line(width - 1, fill);
  line += '\n';
  std::string s;
  s.reserve(total);
  while (s.size() + width <= total) s += line;
  s.append(total - s.size(), fill);
  return s;
}

}  // namespace

TEST(ListDir, EntriesLinksAndHiddenNames) {
  TempDir d;
  t::write_file(d / ".DS_Store", "x");
  t::write_file(d / "Notes.txt", "x");
  ASSERT_EQ(mkdir((d / ".git").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((d / "real").c_str(), 0755), 0);
  ASSERT_EQ(symlink((d / "real").c_str(), (d / "link-to-dir").c_str()), 0);
  ASSERT_EQ(symlink((d / "missing").c_str(), (d / "dangling").c_str()), 0);
  t::write_file(d / "bad\xFFname", "x");

  // ".DS_Store" is written but missing from the expected list, while ".git" stays. A link to a
  // folder counts as a folder, a dangling link as a file, and an invalid name byte becomes U+FFFD
  // (EF BF BD) in both the name and the path.
  auto list = read_entries(d.path());
  std::vector<std::string> got;
  for (auto& e : list) got.push_back(e.name + (e.is_dir ? "/" : "") + " " + e.path);
  std::vector<std::string> want = {
      ".git/ " + (d / ".git"),        "link-to-dir/ " + (d / "link-to-dir"),
      "real/ " + (d / "real"),        "bad\xEF\xBF\xBDname " + d.path() + "/bad\xEF\xBF\xBDname",
      "dangling " + (d / "dangling"), "Notes.txt " + (d / "Notes.txt"),
  };
  EXPECT_EQ(got, want);

  // One "/" between folder and name, also when the folder ends with one.
  auto again = read_entries(d.path() + "/");
  EXPECT_EQ(again[0].path, d / ".git");
}

TEST(ListDir, Failures) {
  TempDir d;
  t::write_file(d / "file", "x");
  // A file and a folder that is missing get different messages, and a path holding a NUL (five
  // bytes with one in the middle) is refused with kNulInPath.
  EXPECT_EQ(error_of([&] { read_entries(d / "file"); }), "Not a directory");
  EXPECT_EQ(error_of([&] { read_entries(d / "none"); }), "Élément introuvable");
  EXPECT_EQ(error_of([&] { read_entries(std::string("/tm\0p", 5)); }), kNulInPath);
}

TEST(ReadFile, LimitsAndTime) {
  TempDir d;
  struct Case {
    uint64_t size;
    std::string error;
  };
  // Sizes straddle kEditorLimit (20971520 bytes). Here the refusal carries the real size, for
  // example 26214400 (25 MiB), unlike decode_text, which gets no size.
  const std::vector<Case> cases = {
      {kEditorLimit - 1, ""},
      {kEditorLimit, ""},
      {kEditorLimit + 1, "TROP_GROS:20971521"},
      {26214400, "TROP_GROS:26214400"},
  };
  for (const auto& c : cases) {
    std::string p = d / ("f" + std::to_string(c.size));
    t::write_file(p, std::string(c.size, 'a'));
    FileContent fc;
    EXPECT_EQ(error_of([&] { fc = fs::read_file(p); }), c.error) << c.size;
    if (c.error.empty()) {
      EXPECT_EQ(fc.content.size(), c.size);
      EXPECT_EQ(fc.mtime, mtime_of(p));
    }
  }
  // The NUL bytes within the first 8000 bytes make this header binary.
  t::write_file(d / "bin", std::string("\x7f"
                                       "ELF\0\0",
                                       6));
  EXPECT_EQ(error_of([&] { fs::read_file(d / "bin"); }), "Fichier binaire : ouverture refusée.");
  EXPECT_EQ(error_of([&] { fs::read_file(d / "none"); }), "Élément introuvable");
  EXPECT_EQ(error_of([&] { fs::read_file(d.path()); }), "Is a directory");

  // mtime in ms from the file's own nanoseconds.
  std::string p = d / "timed";
  t::write_file(p, "x");
  // UTIME_OMIT leaves the access time alone. The time in ms keeps only whole milliseconds of the
  // nanoseconds: 1700000000 s and 987654321 ns give 1700000000987.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 987654321}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  EXPECT_EQ(fs::read_file(p).mtime, 1700000000987u);
}

TEST(ReadFile, AChangeDuringTheReadIsAConflictForTheNextSave) {
  TempDir d;
  std::string p = d / "notes.txt";
  t::write_file(p, "before\n");
  struct timespec old_times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), old_times, 0), 0);
  // Another program saves the file between the time being taken and the bytes
  // being read.
  fs::testing::set_before_read([&](const std::string&) {
    int fd = ::open(p.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "theirs\n", 7), 7);
    ::close(fd);
    struct timespec new_times[2] = {{0, UTIME_OMIT}, {1700000005, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), new_times, 0), 0);
  });
  FileContent fc = fs::read_file(p);
  // The hook is cleared at once so that later reads in this process are not rewritten.
  fs::testing::set_before_read(nullptr);
  // The token is the time taken before the other write (1700000000 s), so the disk's newer
  // 1700000005 s no longer matches it and the save is refused, leaving the other program's text.
  EXPECT_EQ(fc.mtime, 1700000000000u);
  EXPECT_EQ(error_of([&] { fs::write_file(p, "mine\n", "utf-8", fc.mtime); }), "CONFLIT");
  EXPECT_EQ(t::read_file(p), "theirs\n");
}

TEST(ReadPart, Windows) {
  TempDir d;
  // 5 MiB of 100-byte lines, and an exact 1 MiB file that the window must not cut.
  const std::string five = lines(5 * 1048576, 100);
  t::write_file(d / "five", five);
  const std::string mib = lines(kWindow, 100);
  t::write_file(d / "mib", mib);
  t::write_file(d / "small", lines(300, 7));
  // A tail without line feeds that starts in the middle of "é".
  std::string accents;
  while (accents.size() < kWindow + 11) accents += "\xC3\xA9";
  // Odd length: the tail window starts on a continuation byte, the head window ends on a whole character.
  accents = "aa" + accents + "a";
  t::write_file(d / "accents", accents);
  // The tail window, once cut after its first line feed, starts with NULs.
  std::string binary_tail =
      std::string(kWindow, 'b') + std::string(50, 'c') + "\n" + std::string(10, '\0') + std::string(kWindow - 61, 'a');
  // The total is 2 × kWindow bytes, so the tail window starts on the 50 'c' bytes and, once cut
  // after its first line feed, begins with the ten NULs.
  t::write_file(d / "bintail", binary_tail);

  {
    Extrait x = read_part(d / "five", false);
    std::string window = five.substr(0, kWindow);
    // The head window is the first kWindow bytes cut back to just after their last line feed;
    // `size` is the whole file's size.
    window.resize(window.rfind('\n') + 1);
    EXPECT_EQ(x.content, window);
    EXPECT_EQ(x.size, 5242880u);
    EXPECT_FALSE(x.fin);
    EXPECT_EQ(x.encoding, "utf-8");
  }
  {
    Extrait x = read_part(d / "five", true);
    // The tail window is the last kWindow bytes, from offset 4194304 (5 MiB − 1 MiB), without its
    // partial first line, up to and including the first line feed.
    std::string window = five.substr(4194304);
    window.erase(0, window.find('\n') + 1);
    EXPECT_EQ(x.content, window);
    EXPECT_EQ(x.size, 5242880u);
    EXPECT_TRUE(x.fin);
  }
  for (bool fin : {false, true}) {
    // A file that fits in one window comes back whole whatever the direction, with `fin` echoing
    // the request.
    EXPECT_EQ(read_part(d / "mib", fin).content, mib) << "exactly 1 MiB is not cut, fin=" << fin;
    Extrait x = read_part(d / "small", fin);
    EXPECT_EQ(x.content, lines(300, 7)) << fin;
    EXPECT_EQ(x.size, 300u);
    EXPECT_EQ(x.fin, fin);
  }
  {
    Extrait x = read_part(d / "accents", true);
    EXPECT_EQ(x.encoding, "latin-1");
    // With no line feed nothing is dropped, so the window holds kWindow bytes: kWindow − 1 of them
    // are above 0x7F and double to two bytes each, and the final 'a' stays one byte, giving 2 ×
    // kWindow − 1.
    EXPECT_EQ(x.content.size(), 2 * kWindow - 1);  // every byte above 0x7F doubled, not the final "a"
  }
  EXPECT_EQ(read_part(d / "accents", false).encoding, "utf-8");
  // The binary test applies to the window after it is cut, so the tail is refused while the head,
  // all 'b' with no line feed, comes back as kWindow bytes.
  EXPECT_EQ(error_of([&] { read_part(d / "bintail", true); }), "Fichier binaire : ouverture refusée.");
  EXPECT_EQ(read_part(d / "bintail", false).content.size(), kWindow);
  EXPECT_EQ(error_of([&] { read_part(d / "none", true); }), "Élément introuvable");
}

TEST(ReadBytes, HundredMegabyteLimit) {
  TempDir d;
  // One file exactly at kBytesLimit and one a byte over show that the limit itself is allowed.
  sized_file(d / "exact", kBytesLimit);
  sized_file(d / "over", kBytesLimit + 1);
  EXPECT_EQ(read_bytes(d / "exact").size(), kBytesLimit);
  EXPECT_EQ(error_of([&] { read_bytes(d / "over"); }), kTropGrosApercu);
  // Raw reads do no text check, so NUL and 0xFF come back as they are.
  std::string raw("\0\x01\xFF", 3);
  t::write_file(d / "raw", raw);
  EXPECT_EQ(read_bytes(d / "raw"), raw);
}

TEST(WriteFile, ConflictTokens) {
  TempDir d;
  std::string p = d / "doc.txt";
  t::write_file(p, "v1");
  uint64_t m1 = fs::read_file(p).mtime;

  // A save returns the new time on disk, which becomes the token for the next save.
  uint64_t m2 = write_file(p, "v2", "utf-8", m1);
  EXPECT_EQ(fs::read_file(p).content, "v2");
  EXPECT_EQ(m2, mtime_of(p));

  // Another program writes; the stale token is refused and its text stays.
  t::write_file(p, "theirs");
  // An explicit older time makes the stored token stale even if both writes fell in the same
  // millisecond.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  EXPECT_EQ(error_of([&] { write_file(p, "mine", "utf-8", m2); }), "CONFLIT");
  EXPECT_EQ(fs::read_file(p).content, "theirs");

  // No token, no test.
  EXPECT_EQ(error_of([&] { write_file(p, "forced", "utf-8", std::nullopt); }), "");
  EXPECT_EQ(fs::read_file(p).content, "forced");

  // Deleted meanwhile: written again.
  ASSERT_EQ(unlink(p.c_str()), 0);
  // When the file is gone the token is not checked and the file is created again.
  EXPECT_EQ(error_of([&] { write_file(p, "back", "utf-8", 12345); }), "");
  EXPECT_EQ(fs::read_file(p).content, "back");
}

TEST(WriteFile, RefusalsLeaveTheTargetUntouched) {
  TempDir d;
  std::string p = d / "doc.txt";
  t::write_file(p, "keep");
  // The encoding fails before anything touches the disk, so the old text stays.
  EXPECT_EQ(error_of([&] { write_file(p, "\xE2\x82\xAC", "latin-1", std::nullopt); }),
            "« € » n'existe pas en Latin-1.");
  EXPECT_EQ(fs::read_file(p).content, "keep");
  struct Case {
    std::string path;
    std::string error;
  };
  // A path with no usable file name ("/", "", a trailing "..") is refused as invalid; a missing
  // parent and a folder get their own messages.
  const std::vector<Case> cases = {
      {"/", "Chemin invalide"},
      {"", "Chemin invalide"},
      {d.path() + "/..", "Chemin invalide"},
      {d / "missing/x.txt", "Élément introuvable"},
      {d.path(), "Is a directory"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { write_file(c.path, "x", "utf-8", std::nullopt); }), c.error) << c.path;
  EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"doc.txt"}) << "no temporary file left behind";
}

TEST(WriteFile, EncodingModeAndLinks) {
  TempDir d;
  std::string p = d / "latin.txt";
  t::write_file(p, "caf\xE9");
  FileContent fc = fs::read_file(p);
  ASSERT_EQ(fc.encoding, "latin-1");
  // The content is handled as UTF-8 in memory and written back as latin-1, so the disk gets E9 for
  // "é".
  write_file(p, fc.content + "!", fc.encoding, fc.mtime);
  EXPECT_EQ(fs::read_file(p).content, "caf\xC3\xA9!");
  EXPECT_EQ(t::read_file(p), "caf\xE9!");

  std::string priv = d / "secret";
  t::write_file(priv, "a");
  // The full mode, set-user-ID bit included, has to survive the save, so the new file takes the
  // old one's mode.
  ASSERT_EQ(chmod(priv.c_str(), 04710), 0);
  write_file(priv, "b", "utf-8", std::nullopt);
  EXPECT_EQ(mode_of(priv) & 07777, 04710u);

  // A new file gets 0666 masked by the umask: 0666 & ~022 gives 0644.
  mode_t old = umask(022);
  write_file(d / "new", "n", "utf-8", std::nullopt);
  umask(old);
  EXPECT_EQ(mode_of(d / "new") & 07777, 0644u);

  // A link is replaced by a regular file; its old target is not written.
  t::write_file(d / "target", "old");
  ASSERT_EQ(symlink((d / "target").c_str(), (d / "link").c_str()), 0);
  write_file(d / "link", "new", "utf-8", std::nullopt);
  EXPECT_TRUE(S_ISREG(mode_of(d / "link")));
  EXPECT_EQ(t::read_file(d / "target"), "old");
  EXPECT_EQ(t::read_file(d / "link"), "new");
}

TEST(AtomicWrite, PlantedLinkAtTheTemporaryNameIsNeverFollowed) {
  TempDir d;
  TempDir elsewhere;
  t::write_file(elsewhere / "victim", "untouched");
  t::write_file(d / "doc.txt", "v1");
  // Where a fixed temporary name would go, and a whole family of guesses.
  ASSERT_EQ(symlink((elsewhere / "victim").c_str(), (d / ".doc.txt.kelvaran-tmp").c_str()), 0);
  ASSERT_EQ(symlink((elsewhere / "absent").c_str(), (d / ".doc.txt.kelvaran-tmp-").c_str()), 0);
  for (int i = 0; i < 20; ++i) write_file(d / "doc.txt", "v" + std::to_string(i), "utf-8", std::nullopt);
  // Neither target is written or created, and the planted links themselves stay in place.
  EXPECT_EQ(t::read_file(elsewhere / "victim"), "untouched");
  EXPECT_EQ(names_in(elsewhere.path()), std::vector<std::string>{"victim"});
  EXPECT_EQ(t::read_file(d / "doc.txt"), "v19");
  EXPECT_EQ(names_in(d.path()),
            (std::vector<std::string>{".doc.txt.kelvaran-tmp", ".doc.txt.kelvaran-tmp-", "doc.txt"}));
}

TEST(AtomicWrite, ConcurrentSavesEachLandWhole) {
  TempDir d;
  const std::string p = d / "shared.txt";
  const int writers = 6, rounds = 15;
  std::vector<std::string> contents;
  // Each writer has its own letter and its own length (300000 + w × 1000 bytes), so any mix of two
  // saves matches no whole content.
  for (int w = 0; w < writers; ++w) contents.push_back(std::string(300000 + w * 1000, static_cast<char>('a' + w)));
  t::write_file(p, contents[0]);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, failures{0};
  // The reader loops until the writers finish, counting every read that equals none of the whole
  // contents.
  std::thread reader([&] {
    while (!stop) {
      std::string s = t::read_file(p);
      bool whole = false;
      for (auto& c : contents) whole |= (s == c);
      if (!whole) ++torn;
    }
  });
  std::vector<std::thread> ts;
  for (int w = 0; w < writers; ++w)
    ts.emplace_back([&, w] {
      for (int r = 0; r < rounds; ++r) {
        try {
          atomic_write(p, contents[w], 0600);
        } catch (const Error&) {
          ++failures;
        }
      }
    });
  for (auto& th : ts) th.join();
  stop = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(torn, 0) << "a reader saw a partly written file";
  std::string last = t::read_file(p);
  EXPECT_NE(std::find(contents.begin(), contents.end(), last), contents.end());
  // Only the shared file remains: each writer's temporary file is gone.
  EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"shared.txt"});
}

TEST(Create, FilesAndFolders) {
  TempDir d;
  t::write_file(d / "exists", "keep");
  EXPECT_EQ(error_of([&] { create_file(d / "exists"); }), "Un élément porte déjà ce nom.");
  EXPECT_EQ(t::read_file(d / "exists"), "keep");
  ASSERT_EQ(symlink((d / "nowhere").c_str(), (d / "dangling").c_str()), 0);
  // A dangling link counts as an existing name, and its target is not created.
  EXPECT_EQ(error_of([&] { create_file(d / "dangling"); }), "Un élément porte déjà ce nom.");
  EXPECT_FALSE(access((d / "nowhere").c_str(), F_OK) == 0) << "a dangling link is never followed";

  // With umask 027 a new file gets 0666 & ~027 = 0640 and a new folder 0777 & ~027 = 0750.
  mode_t old = umask(027);
  create_file(d / "fresh");
  create_dir(d / "dir");
  umask(old);
  EXPECT_EQ(mode_of(d / "fresh") & 0777, 0640u);
  EXPECT_EQ(mode_of(d / "dir") & 0777, 0750u);
  EXPECT_EQ(t::read_file(d / "fresh"), "");

  // Missing parents are not created.
  EXPECT_EQ(error_of([&] { create_dir(d / "a/b/c"); }), "Élément introuvable");
  EXPECT_EQ(error_of([&] { create_dir(d / "dir"); }), "Un élément porte déjà ce nom.");
}

TEST(Rename, Cases) {
  TempDir d;
  t::write_file(d / "a", "A");
  t::write_file(d / "b", "B");
  ASSERT_EQ(symlink((d / "nowhere").c_str(), (d / "dangling").c_str()), 0);
  struct Case {
    std::string from, to, error;
  };
  // The taken-name refusal wins even when the source is missing, so the destination is checked
  // first; a dangling link at the destination also counts as taken.
  const std::vector<Case> cases = {
      {d / "a", d / "b", "Un élément porte déjà ce nom."},
      {d / "missing", d / "b", "Un élément porte déjà ce nom."},
      {d / "a", d / "dangling", "Un élément porte déjà ce nom."},
      {d / "missing", d / "c", "Élément introuvable"},
      {d / "a", d / "c", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { rename_path(c.from, c.to); }), c.error) << c.from << " -> " << c.to;
  EXPECT_EQ(t::read_file(d / "b"), "B");
  EXPECT_EQ(t::read_file(d / "c"), "A");
  // The refused renames changed nothing; only "a" moved, to "c".
  EXPECT_EQ(names_in(d.path()), (std::vector<std::string>{"b", "c", "dangling"}));
}

TEST(Trash, MovesFilesAndFoldersToTheDesktopTrash) {
  std::string work = g_home.dir.path() + "/work";
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  t::write_file(work + "/note.txt", "note");
  ASSERT_EQ(mkdir((work + "/folder").c_str(), 0755), 0);
  t::write_file(work + "/folder/inner.txt", "inner");

  EXPECT_EQ(error_of([&] { delete_path(work + "/note.txt"); }), "");
  EXPECT_EQ(error_of([&] { delete_path(work + "/folder"); }), "");
  EXPECT_TRUE(names_in(work).empty());

  std::string trash = g_home.dir.path() + "/.local/share/Trash";
  // A trashed item goes under files/ with its own name, and an info/ entry named after it with
  // ".trashinfo" records the original path in a "Path=" line.
  EXPECT_EQ(t::read_file(trash + "/files/note.txt"), "note");
  EXPECT_EQ(t::read_file(trash + "/files/folder/inner.txt"), "inner");
  std::string info = t::read_file(trash + "/info/note.txt.trashinfo");
  EXPECT_NE(info.find("Path=" + work + "/note.txt"), std::string::npos) << info;

  // Only the presence of an error is checked for a missing path, not its text.
  EXPECT_NE(error_of([&] { delete_path(work + "/none"); }), "");
}

TEST(HomeDir, FromHome) {
  std::string saved = getenv("HOME");
  setenv("HOME", "/somewhere/else", 1);
  EXPECT_EQ(home_dir(), "/somewhere/else");
  // An empty HOME counts as missing.
  setenv("HOME", "", 1);
  EXPECT_EQ(error_of([] { home_dir(); }), "Dossier personnel introuvable");
  // HOME is put back so later tests, including the home_dir command check, see the real value.
  setenv("HOME", saved.c_str(), 1);
}

TEST(LocalInfo, FoldersAndFiles) {
  TempDir d;
  for (const char* n : {"a", "b", "c", ".hidden"}) t::write_file(d / n, "12345");
  FileInfo dir = local_info(d.path());
  EXPECT_TRUE(dir.is_dir);
  // The item count includes the hidden name, so 4 entries; a folder has no size.
  EXPECT_EQ(dir.items, 4u);
  EXPECT_FALSE(dir.size);
  FileInfo f = local_info(d / "a");
  EXPECT_FALSE(f.is_dir);
  EXPECT_EQ(f.size, 5u);
  EXPECT_FALSE(f.items);
  // For a local file `items` and `owner` stay empty.
  EXPECT_FALSE(f.owner);
  EXPECT_EQ(f.modified, mtime_of(d / "a"));
  ASSERT_EQ(chmod((d / "a").c_str(), 0640), 0);
  EXPECT_EQ(local_info(d / "a").mode, "rw-r----- (640)");
}

namespace {

struct Commands : ::testing::Test {
  TestApp t;
  // register_commands runs in SetUp so that each test starts with the full table.
  Dispatcher d{t.app};
  void SetUp() override { register_commands(d); }

  Answer call(const std::string& name, Json args) { return velmor::test::call(d, name, std::move(args)); }
};

}  // namespace

TEST_F(Commands, TableThreadsAndAnswers) {
  TempDir dir;
  t::write_file(dir / "f.txt", "hello");
  // list_dir goes to the runtime: not answered before the main loop turns.
  bool answered = false;
  Answer listed;
  d.dispatch({"list_dir", {{"path", dir.path()}}, false, "main"}, [&](Answer a) {
    listed = std::move(a);
    answered = true;
  });
  // The answer must not arrive during dispatch itself; it comes only once the main loop is turned.
  EXPECT_FALSE(answered);
  ASSERT_TRUE(velmor::test::pump_until([&] { return answered; }));
  EXPECT_EQ(listed.text, R"([{"name":"f.txt","path":")" + (dir / "f.txt") + R"(","is_dir":false}])");

  Answer r = call("read_file", {{"path", dir / "f.txt"}});
  Json fc = Json::parse(r.text);
  EXPECT_EQ(fc["content"], "hello");
  uint64_t m = fc["mtime"];

  Answer w =
      call("write_file", {{"path", dir / "f.txt"}, {"content", "bye"}, {"encoding", "utf-8"}, {"expectedMtime", m}});
  // The token read back from read_file lets the save through, while token 1 is stale and gives the
  // text "CONFLIT".
  EXPECT_EQ(w.kind, Answer::Kind::Json) << w.text;
  Answer c =
      call("write_file", {{"path", dir / "f.txt"}, {"content", "x"}, {"encoding", "utf-8"}, {"expectedMtime", 1}});
  EXPECT_EQ(c.kind, Answer::Kind::Error);
  EXPECT_EQ(c.text, "CONFLIT");

  Answer p = call("read_part", {{"path", dir / "f.txt"}, {"fin", true}});
  EXPECT_EQ(p.text, R"({"content":"bye","encoding":"utf-8","size":3,"fin":true})");
  // read_bytes answers the open file and its size, streamed without a copy.
  Answer b = call("read_bytes", {{"path", dir / "f.txt"}});
  ASSERT_EQ(b.kind, Answer::Kind::File) << b.text;
  EXPECT_EQ(b.size, 3u);
  // The buffer is zeroed and larger than the three bytes read, so the result is a terminated
  // string.
  char got[8] = {};
  EXPECT_EQ(::pread(*b.fd, got, sizeof got, 0), 3);
  EXPECT_EQ(std::string(got), "bye");
  // Refusals come back as error text instead of a file descriptor, the size limit included.
  EXPECT_EQ(call("read_bytes", {{"path", dir.path()}}).text, "Is a directory");
  EXPECT_EQ(call("read_bytes", {{"path", dir / "none"}}).text, "Élément introuvable");
  sized_file(dir / "big", kBytesLimit + 1);
  EXPECT_EQ(call("read_bytes", {{"path", dir / "big"}}).text, kTropGrosApercu);
  // Commands with no result answer the JSON text "null".
  EXPECT_EQ(call("create_file", {{"path", dir / "g"}}).text, "null");
  EXPECT_EQ(call("create_dir", {{"path", dir / "h"}}).text, "null");
  EXPECT_EQ(call("rename_path", {{"from", dir / "g"}, {"to", dir / "h"}}).text, "Un élément porte déjà ce nom.");
  EXPECT_EQ(call("home_dir", Json::object()).text, Json(std::string(getenv("HOME"))).dump());

  for (const char* name : {"list_dir", "read_file", "read_part", "read_bytes", "write_file", "create_file",
                           "create_dir", "rename_path", "delete_path", "home_dir"})
    EXPECT_TRUE(d.has(name)) << name;
  // Whole reads and saves block on the disk: never on the main thread, and in
  // the order the page asked for them, file by file.
  for (const char* name : {"read_file", "read_part", "read_bytes", "write_file"}) {
    EXPECT_EQ(d.runs(name), Runs::Runtime) << name;
    EXPECT_EQ(d.lane(name), "fs") << name;
    EXPECT_EQ(d.lane_by(name), "path") << name;
  }
}

namespace {

// A listening Unix socket at `path` (closed with the object).
struct UnixSocket {
  int fd = -1;
  explicit UnixSocket(const std::string& path) {
    // Binding and listening make a socket file appear at `path`; snprintf cuts a path longer than
    // sun_path.
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
    EXPECT_EQ(::listen(fd, 1), 0);
  }
  ~UnixSocket() { ::close(fd); }
};

// Lets a reader stuck in opening a pipe go (a writer comes and goes).
void unstick(const std::string& fifo) {
  for (int i = 0; i < 50; ++i) {
    // A non-blocking open for writing on a FIFO fails when no reader has it open, so the loop
    // stops once no reader is waiting. Each open and close lets a reader stuck in open return.
    int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (w >= 0) ::close(w);
    else break;
  }
}

}  // namespace

// Double-clicking a pipe, a socket or a device must neither hang nor hold up
// the save of another file: each read is refused at once.
TEST_F(Commands, SpecialFilesAreRefusedWithoutHoldingUpASave) {
  TempDir dir;
  const std::string fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  UnixSocket sock(dir / "sock");
  const std::string other = dir / "other.txt";
  t::write_file(other, "before");
  struct Case {
    std::string what, path;
  };
  // A FIFO, a listening socket and a character device, none of which is a regular file.
  const Case specials[] = {{"fifo", fifo}, {"socket", dir / "sock"}, {"device", "/dev/zero"}};
  for (const char* cmd : {"read_file", "read_part", "read_bytes"}) {
    g_main_context_acquire(nullptr);
    std::map<std::string, Answer> got;
    for (const Case& c : specials) {
      Json args = {{"path", c.path}};
      // read_part also needs a direction.
      if (std::string(cmd) == "read_part") args["fin"] = false;
      ASSERT_TRUE(d.dispatch({cmd, args, false, "main"}, [&got, c](Answer a) { got[c.what] = std::move(a); }));
    }
    std::string content = std::string("saved after ") + cmd;
    // The save of another file is queued behind the three special reads and must still be
    // answered.
    ASSERT_TRUE(d.dispatch({"write_file",
                            {{"path", other}, {"content", content}, {"encoding", "utf-8"}, {"expectedMtime", nullptr}},
                            false,
                            "main"},
                           [&got](Answer a) { got["save"] = std::move(a); }));
    bool all = velmor::test::pump_until([&] { return got.size() == 4; });
    size_t answered = got.size();
    // Unsticking happens before any assertion, so that an ASSERT, which returns, cannot leave a
    // reader thread blocked in open.
    unstick(fifo);  // a reader that did block must not outlive the test
    if (!all) velmor::test::pump_until([&] { return got.size() == 4; }, std::chrono::seconds(60));
    g_main_context_release(nullptr);
    // The context is released before the ASSERT, so that a failure cannot leave it held.
    ASSERT_TRUE(all) << cmd << ": " << answered << " of 4 answered";
    for (const Case& c : specials) {
      EXPECT_EQ(got[c.what].kind, Answer::Kind::Error) << cmd << " " << c.what;
      EXPECT_EQ(got[c.what].text, kPasOrdinaire) << cmd << " " << c.what;
    }
    EXPECT_EQ(got["save"].kind, Answer::Kind::Json) << got["save"].text;
    EXPECT_EQ(t::read_file(other), content);
  }
  // The same refusal for the functions that search and the assistant tools call.
  EXPECT_EQ(error_of([&] { read_file(fifo); }), kPasOrdinaire);
  EXPECT_EQ(error_of([&] { read_bytes(dir / "sock"); }), kPasOrdinaire);
  EXPECT_EQ(error_of([&] { read_part("/dev/zero", true); }), kPasOrdinaire);
  EXPECT_EQ(error_of([&] { read_file(dir.path()); }), "Is a directory");
}

// A read that takes long (a slow disk, a large file) holds up only its own
// file: another file is saved and read meanwhile, and the same file's next
// command still waits its turn.
TEST_F(Commands, ASlowReadHoldsUpOnlyItsOwnFile) {
  TempDir dir;
  const std::string slow = dir / "slow.txt", other = dir / "other.txt";
  t::write_file(slow, "slow");
  t::write_file(other, "other");
  std::mutex m;
  std::condition_variable cv;
  bool release = false, entered = false;
  // The hook stalls only reads of the slow file: it signals that the read has started, then waits
  // up to 60 s for release.
  velmor::fs::testing::set_before_read([&](const std::string& path) {
    if (path != slow) return;
    std::unique_lock<std::mutex> l(m);
    entered = true;
    cv.notify_all();
    cv.wait_for(l, std::chrono::seconds(60), [&] { return release; });
  });
  auto let_go = [&] {
    std::lock_guard<std::mutex> l(m);
    release = true;
    cv.notify_all();
  };
  g_main_context_acquire(nullptr);
  std::vector<std::string> order;
  // Each callback appends its tag, so `order` records when each answer arrived.
  auto note = [&order](std::string tag) { return [&order, tag](Answer) { order.push_back(tag); }; };
  auto save = [](const std::string& path, const std::string& text) {
    return Json{{"path", path}, {"content", text}, {"encoding", "utf-8"}, {"expectedMtime", nullptr}};
  };
  ASSERT_TRUE(d.dispatch({"read_file", {{"path", slow}}, false, "main"}, note("slow read")));
  // Waiting until the hook is entered ensures the slow read is under way before the other commands
  // are queued.
  ASSERT_TRUE(velmor::test::pump_until([&] {
    std::lock_guard<std::mutex> l(m);
    return entered;
  }));
  ASSERT_TRUE(d.dispatch({"write_file", save(slow, "slow saved"), false, "main"}, note("slow save")));
  ASSERT_TRUE(d.dispatch({"write_file", save(other, "other saved"), false, "main"}, note("other save")));
  ASSERT_TRUE(d.dispatch({"read_file", {{"path", other}}, false, "main"}, note("other read")));
  // While the slow read is blocked, only the other file's save and read should answer.
  bool others = velmor::test::pump_until([&] { return order.size() == 2; });
  std::vector<std::string> meanwhile = order;
  // The slow file still holds its old text, so its save is queued behind its read.
  std::string slow_meanwhile = t::read_file(slow);
  let_go();
  bool all = velmor::test::pump_until([&] { return order.size() == 4; }, std::chrono::seconds(60));
  g_main_context_release(nullptr);
  // The hook is cleared only after the slow read has been let go and every answer has arrived.
  velmor::fs::testing::set_before_read(nullptr);
  ASSERT_TRUE(others) << "the other file waited for the slow read";
  EXPECT_EQ(meanwhile, (std::vector<std::string>{"other save", "other read"}));
  EXPECT_EQ(slow_meanwhile, "slow") << "the slow file's save ran before its read was done";
  ASSERT_TRUE(all);
  // Once released, the slow file's read answers before its save, in the order they were sent.
  EXPECT_EQ(order, (std::vector<std::string>{"other save", "other read", "slow read", "slow save"}));
  EXPECT_EQ(t::read_file(slow), "slow saved");
  EXPECT_EQ(t::read_file(other), "other saved");
}
