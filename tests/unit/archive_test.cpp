// Archive listing and local extraction, with hostile archives written at test
// time by Python's zipfile and tarfile (arbitrary names, links, devices), and
// the server extraction script run by the local sh.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "archive/archive.hpp"
#include "core/error.hpp"
#include "support.hpp"

using namespace velmor;
using namespace velmor::archive;
using velmor::test::sh;
using velmor::test::TempDir;
namespace sfs = std::filesystem;

namespace {

// Quotes arguments for the local sh with the library's own shell_quote.
std::string q(const std::string& s) { return shell_quote(s); }

// Runs a Python snippet with the archive path as sys.argv[1].
void py(const std::string& code, const std::string& arg) {
  // The snippet goes to a file rather than python3 -c, so multi-line code with any quotes reaches
  // Python unchanged; the code is printed if Python exits non-zero.
  TempDir d;
  test::write_file(d / "make.py", code);
  ASSERT_EQ(sh("python3 " + q(d / "make.py") + " " + q(arg)), 0) << code;
}

// Lists every path under root relative to it; links are listed, not followed. The error_code
// overloads turn a missing root into an empty set instead of a throw, which the failure checks
// compare against.
std::set<std::string> tree(const std::string& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = sfs::recursive_directory_iterator(root, ec); it != sfs::recursive_directory_iterator();
       it.increment(ec))
    out.insert(sfs::relative(it->path(), root).string());
  return out;
}

using velmor::test::error_of;

// True when no entry directly in dir starts with ".velmor-decompression-", the prefix the tests
// expect extraction's working folders to carry; one left behind after success or failure fails the
// check.
bool no_temp_left(const std::string& dir) {
  for (auto& e : sfs::directory_iterator(dir))
    if (e.path().filename().string().rfind(".velmor-decompression-", 0) == 0) return false;
  return true;
}

// A sandbox: dest/ receives extractions, out/ is its neighbour that must stay
// as it was; archives are written beside them.
struct Sandbox : ::testing::Test {
  // dest and out sit side by side under top with the archives, so an entry climbing one ".." out
  // of dest would land in top.
  TempDir top;
  std::string dest = top / "dest", out = top / "out";
  void SetUp() override {
    sfs::create_directories(dest);
    sfs::create_directories(out);
    test::write_file(out + "/secret", "keep");
  }
  // Comparing the whole tree catches anything new in out, not only a change to secret.
  void expect_out_untouched() {
    EXPECT_EQ(tree(out), std::set<std::string>{"secret"});
    EXPECT_EQ(test::read_file(out + "/secret"), "keep");
  }
};

}  // namespace

// Suffixes are read from the end without case: tar suffixes and their short forms give Tar, a lone
// compressor gives Single with the inner extension kept in base, and base keeps its case; ".zip"
// alone has no base and is refused, while ".tar.gz" is a gzip of ".tar", and "dir.zip/file" is no
// archive.
TEST(Format, SuffixesInOrderCaseIgnoredBaseKeepsCase) {
  struct Case {
    std::string name;
    std::optional<Kind> kind;
    Compression c;
    std::string base;
  } cases[] = {
      {"/x/Photos.TAR.GZ", Kind::Tar, Compression::Gzip, "Photos"},
      {"notes.txt.gz", Kind::Single, Compression::Gzip, "notes.txt"},
      {".tar.gz", Kind::Single, Compression::Gzip, ".tar"},
      {"a.tbz", Kind::Tar, Compression::Bzip2, "a"},
      {"a.tbz2", Kind::Tar, Compression::Bzip2, "a"},
      {"a.txz", Kind::Tar, Compression::Xz, "a"},
      {"a.tar", Kind::Tar, Compression::None, "a"},
      {"Site.Zip", Kind::Zip, Compression::None, "Site"},
      {"d.bz2", Kind::Single, Compression::Bzip2, "d"},
      {"x.rar", std::nullopt, Compression::None, ""},
      {".zip", std::nullopt, Compression::None, ""},
      {"dir.zip/file", std::nullopt, Compression::None, ""},
  };
  for (auto& c : cases) {
    auto f = format(c.name);
    ASSERT_EQ(f.has_value(), c.kind.has_value()) << c.name;
    if (!f) continue;
    EXPECT_EQ(f->kind, *c.kind) << c.name;
    EXPECT_EQ(f->compression, c.c) << c.name;
    EXPECT_EQ(f->base, c.base) << c.name;
  }
}

TEST(Dates, DosAndUnixTexts) {
  // 2021-03-04 05:06 in MS-DOS form; month 0 is no date.
  uint32_t dos = ((2021 - 1980) << 25) | (3 << 21) | (4 << 16) | (5 << 11) | (6 << 5);
  EXPECT_EQ(dos_date_text(dos), "2021-03-04 05:06");
  EXPECT_EQ(dos_date_text(0), "");
  // 951782400 is 2000-02-29 00:00 UTC, a leap day.
  EXPECT_EQ(unix_date_text(0), "1970-01-01 00:00");
  EXPECT_EQ(unix_date_text(951782400), "2000-02-29 00:00");
}

// A taken name gets " 2", then " 3", before its extension; folders and ".env" take the number at
// the end, the leading dot not counting as an extension. The dangling link shows a name is taken
// once the link itself exists.
TEST(FreeName, NumbersBeforeTheExtension) {
  TempDir d;
  test::write_file(d / "rapport.pdf", "");
  EXPECT_EQ(free_name(d.path(), "rapport.pdf"), "rapport 2.pdf");
  test::write_file(d / "rapport 2.pdf", "");
  EXPECT_EQ(free_name(d.path(), "rapport.pdf"), "rapport 3.pdf");
  sfs::create_directory(d / "docs");
  EXPECT_EQ(free_name(d.path(), "docs"), "docs 2");
  ASSERT_EQ(::symlink("/nowhere", (d / ".env").c_str()), 0);  // dangling links are taken too
  EXPECT_EQ(free_name(d.path(), ".env"), ".env 2");
  EXPECT_EQ(free_name(d.path(), "libre"), "libre");
}

// The folder entry carries a Unix directory mode and the DOS directory bit; 1000 repeated bytes
// deflate to under 100, reported as packed. Dates drop seconds, so 05:06:08 shows as 05:06, and
// the JSON form keeps the fields in this order.
TEST_F(Sandbox, ListsZipMembersWithDatesSizesAndDirectories) {
  std::string zip = top / "site.zip";
  py(R"(import sys, zipfile
z = zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED)
d = zipfile.ZipInfo("site/", (2020, 1, 2, 3, 4, 0)); d.external_attr = (0o40755 << 16) | 0x10; z.writestr(d, "")
f = zipfile.ZipInfo("site/index.html", (2021, 3, 4, 5, 6, 8)); f.compress_type = zipfile.ZIP_DEFLATED
z.writestr(f, "a" * 1000)
z.close())",
     zip);
  auto list = entries(zip, *format(zip));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "site/");
  EXPECT_TRUE(list[0].is_dir);
  EXPECT_EQ(list[0].modified, "2020-01-02 03:04");
  EXPECT_EQ(list[1].name, "site/index.html");
  EXPECT_FALSE(list[1].is_dir);
  EXPECT_EQ(list[1].size, 1000u);
  ASSERT_TRUE(list[1].packed.has_value());
  EXPECT_LT(*list[1].packed, 100u);
  EXPECT_EQ(list[1].modified, "2021-03-04 05:06");
  Json j = list[1];
  EXPECT_EQ(j.dump(), R"({"name":"site/index.html","is_dir":false,"size":1000,"packed":)" +
                          std::to_string(*list[1].packed) + R"(,"modified":"2021-03-04 05:06"})");
}

// Tar members have no packed size of their own, so packed stays empty, and mtime 0 shows the
// epoch; the pax archive stores the accented name in UTF-8, expected back as those bytes.
TEST_F(Sandbox, ListsTarAndSingleFiles) {
  std::string tgz = top / "t.tar.gz";
  py(R"(import sys, tarfile, io
t = tarfile.open(sys.argv[1], "w:gz")
i = tarfile.TarInfo("epoch.txt"); i.size = 3; i.mtime = 0; t.addfile(i, io.BytesIO(b"abc"))
d = tarfile.TarInfo("dir"); d.type = tarfile.DIRTYPE; d.mtime = 951782400; t.addfile(d)
t.close()
t = tarfile.open(sys.argv[1] + ".pax.tar", "w", format=tarfile.PAX_FORMAT)
i = tarfile.TarInfo("\u00e9t\u00e9/\u00e0.txt"); i.size = 1; t.addfile(i, io.BytesIO(b"x"))
t.close())",
     tgz);
  auto list = entries(tgz, *format(tgz));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "epoch.txt");
  EXPECT_EQ(list[0].size, 3u);
  EXPECT_FALSE(list[0].packed.has_value());
  EXPECT_EQ(list[0].modified, "1970-01-01 00:00");
  EXPECT_TRUE(list[1].is_dir);
  EXPECT_EQ(list[1].modified, "2000-02-29 00:00");
  // Names in pax records are read whatever the process's locale.
  auto pax = entries(tgz + ".pax.tar", *format("x.tar"));
  ASSERT_EQ(pax.size(), 1u);
  EXPECT_EQ(pax[0].name, "\xc3\xa9t\xc3\xa9/\xc3\xa0.txt");

  test::write_file(top / "notes.txt", std::string(5000, 'n'));
  // twice.txt.gz holds two complete gzip members of 5000 bytes each; the listing reads both for
  // 10000, reports the whole file as packed and gives no date.
  ASSERT_EQ(sh("cd " + q(top.path()) + " && gzip -k notes.txt && cat notes.txt.gz notes.txt.gz > twice.txt.gz"), 0);
  auto single = entries(top / "twice.txt.gz", *format("twice.txt.gz"));
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].name, "twice.txt");
  EXPECT_EQ(single[0].size, 10000u);  // concatenated members are all read
  EXPECT_EQ(*single[0].packed, sfs::file_size(top / "twice.txt.gz"));
  EXPECT_EQ(single[0].modified, "");
}

// Damaged zip and xz data give the "Archive illisible : " prefix, extract refuses a ".rar" name
// with kNonPrisEnCharge, and a missing file gives the system's error text with no prefix.
TEST_F(Sandbox, DamagedAndUnknownArchives) {
  test::write_file(top / "bad.zip", "PK\x03\x04 not really");
  EXPECT_EQ(error_of([&] { entries(top / "bad.zip", *format("bad.zip")); }).rfind("Archive illisible : ", 0), 0u);
  test::write_file(top / "bad.tar.xz", "garbage garbage");
  EXPECT_EQ(error_of([&] { entries(top / "bad.tar.xz", *format("bad.tar.xz")); }).rfind("Archive illisible : ", 0), 0u);
  EXPECT_EQ(error_of([&] { extract(top / "bad.zip", "x.rar", dest); }), kNonPrisEnCharge);
  EXPECT_EQ(error_of([&] { entries(top / "missing.zip", *format("missing.zip")); }), "No such file or directory");
  // A failure leaves nothing in the destination.
  EXPECT_NE(error_of([&] { extract(top / "bad.tar.xz", "bad.tar.xz", dest); }), "");
  EXPECT_TRUE(tree(dest).empty());
}

// create_system 3 makes the Unix modes count, giving a symlink (0o120777) and a setuid file
// (0o104755); the climbs and absolute name are dropped, leaving link and ok as two top entries, so
// the folder takes the archive's name, setuid is stripped to 0755 and __MACOSX is skipped.
TEST_F(Sandbox, HostileZipWritesNothingOutside) {
  std::string zip = top / "evil.zip";
  std::string abs = out + "/abs";
  py(R"(import sys, zipfile
z = zipfile.ZipFile(sys.argv[1], "w")
def add(name, data, mode=0o100644):
    i = zipfile.ZipInfo(name); i.create_system = 3; i.external_attr = mode << 16; z.writestr(i, data)
add("../climb", "x")
add("a/../../climb2", "x")
add(")" + abs +
         R"(", "x")
add("link", "../out", 0o120777)
add("link/through", "x")
add("ok/setuid", "#!/bin/sh\n", 0o104755)
add("__MACOSX/ok/._setuid", "junk")
z.close())",
     zip);
  std::string got = extract(zip, zip, dest);
  expect_out_untouched();
  EXPECT_EQ(got, dest + "/evil");
  // "link/through" made a real folder first, so the link could not be made.
  EXPECT_EQ(tree(got), (std::set<std::string>{"link", "link/through", "ok", "ok/setuid"}));
  struct stat st;
  ASSERT_EQ(::lstat((got + "/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(::stat((got + "/ok/setuid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(no_temp_left(dest));
}

// "top/rel" resolves to file.txt's content and "top/out" keeps its text "../../out" while nothing
// is written through it; the single top folder moves up as dest/top.
TEST_F(Sandbox, ZipLinksAreMadeLastAndStayInside) {
  std::string zip = top / "links.zip";
  py(R"(import sys, zipfile
z = zipfile.ZipFile(sys.argv[1], "w")
def add(name, data, mode=0o100644):
    i = zipfile.ZipInfo(name); i.create_system = 3; i.external_attr = mode << 16; z.writestr(i, data)
add("top/out", "../../out", 0o120777)
add("top/file.txt", "hello")
add("top/rel", "file.txt", 0o120777)
z.close())",
     zip);
  std::string got = extract(zip, zip, dest);
  EXPECT_EQ(got, dest + "/top");
  EXPECT_EQ(test::read_file(got + "/rel"), "hello");
  EXPECT_EQ(sfs::read_symlink(got + "/out").string(), "../../out");
  expect_out_untouched();
}

// Either extraction fails and dest stays empty, or it leaves only regular files, folders and
// links, with no setuid, setgid or sticky bits, regular files owned by the effective user, and
// "first" present; either way out is untouched and no working folder remains.
TEST_F(Sandbox, HostileTarsWriteNothingOutside) {
  // Each archive holds one hostile entry between two ordinary files.
  struct Case {
    std::string what, entry;
  } cases[] = {
      {"dotdot", "i = tarfile.TarInfo('../climb'); i.size = 1; t.addfile(i, io.BytesIO(b'x'))"},
      {"deep dotdot", "i = tarfile.TarInfo('a/../../climb'); i.size = 1; t.addfile(i, io.BytesIO(b'x'))"},
      {"absolute", "i = tarfile.TarInfo(OUT + '/abs'); i.size = 1; t.addfile(i, io.BytesIO(b'x'))"},
      {"link then file through it",
       "l = tarfile.TarInfo('l'); l.type = tarfile.SYMTYPE; l.linkname = OUT; t.addfile(l)\n"
       "i = tarfile.TarInfo('l/through'); i.size = 1; t.addfile(i, io.BytesIO(b'x'))"},
      {"absolute link then file",
       "l = tarfile.TarInfo('m'); l.type = tarfile.SYMTYPE; l.linkname = OUT + '/secret'; t.addfile(l)\n"
       "i = tarfile.TarInfo('m'); i.size = 5; t.addfile(i, io.BytesIO(b'PWNED'))"},
      {"hard link out, absolute",
       "h = tarfile.TarInfo('h'); h.type = tarfile.LNKTYPE; h.linkname = OUT + '/secret'; t.addfile(h)"},
      {"hard link out, dotdot",
       "h = tarfile.TarInfo('h'); h.type = tarfile.LNKTYPE; h.linkname = '../out/secret'; t.addfile(h)"},
      {"hard link through a link, then a file of its name",
       "l = tarfile.TarInfo('s'); l.type = tarfile.SYMTYPE; l.linkname = OUT; t.addfile(l)\n"
       "h = tarfile.TarInfo('h'); h.type = tarfile.LNKTYPE; h.linkname = 's/secret'; t.addfile(h)\n"
       "i = tarfile.TarInfo('h'); i.size = 5; t.addfile(i, io.BytesIO(b'PWNED'))"},
      {"fifo", "f = tarfile.TarInfo('fifo'); f.type = tarfile.FIFOTYPE; t.addfile(f)"},
      {"device", "f = tarfile.TarInfo('null'); f.type = tarfile.CHRTYPE; f.devmajor = 1; f.devminor = 3; t.addfile(f)"},
      {"setuid and owner",
       "i = tarfile.TarInfo('suid'); i.size = 1; i.mode = 0o6755; i.uid = 4242; i.gid = 4242; "
       "t.addfile(i, io.BytesIO(b'x'))"},
  };
  // One Python run writes every archive.
  std::string script = "import sys, tarfile, io\nOUT = " + q(out) + "\n";
  // Each case becomes evilK.tar under top in GNU format, its hostile entry between "first" and
  // "last"; OUT in the script is out, quoted.
  for (size_t k = 0; k < std::size(cases); ++k)
    script += "t = tarfile.open(sys.argv[1] + '/evil" + std::to_string(k) +
              ".tar', 'w', format=tarfile.GNU_FORMAT)\n"
              "i = tarfile.TarInfo('first'); i.size = 1; t.addfile(i, io.BytesIO(b'1'))\n" +
              cases[k].entry + "\n" +
              "i = tarfile.TarInfo('last'); i.size = 1; t.addfile(i, io.BytesIO(b'2'))\nt.close()\n";
  py(script, top.path());
  for (size_t k = 0; k < std::size(cases); ++k) {
    auto& c = cases[k];
    SCOPED_TRACE(c.what);
    sfs::remove_all(dest);
    sfs::create_directories(dest);
    std::string tar = top / ("evil" + std::to_string(k) + ".tar");
    // failure is empty when extract returns normally, and result then holds the folder it made.
    std::string result, failure = error_of([&] { result = extract(tar, tar, dest); });
    expect_out_untouched();
    EXPECT_FALSE(sfs::exists(top / "climb"));
    EXPECT_TRUE(no_temp_left(dest));
    if (!failure.empty()) {
      EXPECT_TRUE(tree(dest).empty()) << failure;
      continue;
    }
    // "first" and "last" are two top entries, so the result is a folder named after the archive.
    EXPECT_EQ(result, dest + "/evil" + std::to_string(k));
    for (auto& p : tree(result)) {
      struct stat st;
      ASSERT_EQ(::lstat((result + "/" + p).c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) << p;
      EXPECT_EQ(st.st_mode & 07000, 0u) << p;
      if (S_ISREG(st.st_mode)) {
        EXPECT_EQ(st.st_uid, ::geteuid()) << p;
      }
    }
    EXPECT_TRUE(tree(result).count("first")) << failure;
  }
}

// A single top folder moves up as "site" and a second extraction is numbered "site 2"; two loose
// files go into a folder named after the archive.
TEST_F(Sandbox, OneTopEntryMovesUpOthersGetTheArchiveNameThenNumbers) {
  std::string zip = top / "site.zip";
  py(R"(import sys, zipfile
z = zipfile.ZipFile(sys.argv[1], "w")
z.writestr("site/index.html", "i"); z.writestr("site/css/a.css", "c")
z.close())",
     zip);
  EXPECT_EQ(extract(zip, zip, dest), dest + "/site");
  EXPECT_EQ(extract(zip, zip, dest), dest + "/site 2");
  EXPECT_EQ(test::read_file(dest + "/site 2/css/a.css"), "c");

  std::string two = top / "Paire.zip";
  py(R"(import sys, zipfile
z = zipfile.ZipFile(sys.argv[1], "w"); z.writestr("a.txt", "a"); z.writestr("b.txt", "b"); z.close())",
     two);
  std::string got = extract(two, two, dest);
  EXPECT_EQ(got, dest + "/Paire");
  EXPECT_EQ(tree(got), (std::set<std::string>{"a.txt", "b.txt"}));
  struct stat st;
  ASSERT_EQ(::stat(got.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0700, 0700u);
  EXPECT_NE(st.st_mode & 0055, 0u);  // an ordinary folder, not the private temporary one

  // notes.txt already exists in dest, so the gzip and xz copies become "notes 2.txt" and "notes
  // 3.txt" and the existing file keeps its content.
  test::write_file(top / "notes.txt", "n");
  ASSERT_EQ(sh("cd " + q(top.path()) + " && gzip -k notes.txt && xz -k notes.txt"), 0);
  test::write_file(dest + "/notes.txt", "already");
  EXPECT_EQ(extract(top / "notes.txt.gz", "notes.txt.gz", dest), dest + "/notes 2.txt");
  EXPECT_EQ(extract(top / "notes.txt.xz", "notes.txt.xz", dest), dest + "/notes 3.txt");
  EXPECT_EQ(test::read_file(dest + "/notes 3.txt"), "n");
  EXPECT_EQ(test::read_file(dest + "/notes.txt"), "already");
  EXPECT_TRUE(no_temp_left(dest));
}

// The listing shows the __MACOSX entry but extraction skips it, so proj is the only top entry and
// moves up.
TEST_F(Sandbox, MacosxFolderIsDroppedOnExtractionButListed) {
  std::string zip = top / "mac.zip";
  py(R"(import sys, zipfile
z = zipfile.ZipFile(sys.argv[1], "w")
z.writestr("proj/a.txt", "a"); z.writestr("__MACOSX/proj/._a.txt", "junk")
z.close())",
     zip);
  EXPECT_EQ(entries(zip, *format(zip)).size(), 2u);
  EXPECT_EQ(extract(zip, zip, dest), dest + "/proj");
  EXPECT_EQ(tree(dest), (std::set<std::string>{"proj", "proj/a.txt"}));
}

// ------------------------------------------------------------ server script

namespace {

// Runs the script as the server would, in a folder holding the archive.
std::string run_script(const std::string& remote_path, const std::string& path_env = "") {
  // PATH can be replaced to hide tools; stderr is discarded and stdout returned whatever sh's exit
  // status, for remote_result to judge.
  std::string out;
  std::string env = path_env.empty() ? "" : "PATH=" + q(path_env) + " ";
  sh(env + "sh -c " + q(remote_script(remote_path)) + " 2>/dev/null", &out);
  return out;
}

}  // namespace

// Each archive sits in dest beside "-inner.txt" and "-n.txt", so the result must be numbered " 2":
// the zip and tar hold "-inner.txt" alone and "-n.txt.gz" unpacks to "-n.txt"; the pwned checks
// show no substitution in a name ran.
TEST_F(Sandbox, ServerScriptTakesHostileNamesAsNames) {
  // Names that a careless script would run or take as options.
  const std::string names[] = {"-rf.zip", "it's.zip", "$(touch pwned).zip", "`touch pwned2`.tar.gz", "-n.txt.gz"};
  for (auto& name : names) {
    SCOPED_TRACE(name);
    sfs::remove_all(dest);
    sfs::create_directories(dest);
    std::string path = dest + "/" + name;
    if (name.find(".zip") != std::string::npos) {
      py("import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w')\nz.writestr('-inner.txt', 'ok')\nz.close()\n",
         path);
    } else if (name.find(".tar.gz") != std::string::npos) {
      py("import sys, tarfile, io\nt = tarfile.open(sys.argv[1], 'w:gz')\n"
         "i = tarfile.TarInfo('-inner.txt'); i.size = 2; t.addfile(i, io.BytesIO(b'ok'))\nt.close()\n",
         path);
    } else {
      ASSERT_EQ(sh("printf ok | gzip > " + q(path)), 0);
    }
    test::write_file(dest + "/-inner.txt", "taken");
    test::write_file(dest + "/-n.txt", "taken");
    std::string output = run_script(path);
    std::string got = remote_result(path, output);
    EXPECT_EQ(test::read_file(got), "ok") << output;
    EXPECT_TRUE(got == dest + "/-inner 2.txt" || got == dest + "/-n 2.txt") << got;
    EXPECT_FALSE(sfs::exists(dest + "/pwned"));
    EXPECT_FALSE(sfs::exists(dest + "/pwned2"));
    EXPECT_TRUE(no_temp_left(dest));
  }
}

// The zip holds a, b and __MACOSX/x, so the two real top entries go into "site", then "site 2",
// without the __MACOSX folder.
TEST_F(Sandbox, ServerScriptFoldersAndMissingUnzip) {
  std::string zip = dest + "/site.zip";
  py("import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w')\nz.writestr('a', 'a'); z.writestr('b', 'b')\n"
     "z.writestr('__MACOSX/x', 'junk')\nz.close()\n",
     zip);
  EXPECT_EQ(remote_result(zip, run_script(zip)), dest + "/site");
  EXPECT_EQ(remote_result(zip, run_script(zip)), dest + "/site 2");
  EXPECT_EQ(tree(dest + "/site"), (std::set<std::string>{"a", "b"}));

  // A server without unzip: only the tools the script needs besides it.
  TempDir bin;
  // bin gets links to just these tools, found through command -v when it prints an absolute path,
  // its trailing newline trimmed first.
  for (const char* tool : {"sh", "ls", "wc", "tr", "mkdir", "mv", "rm", "printf"}) {
    std::string where;
    if (sh(std::string("command -v ") + tool, &where) == 0 && !where.empty() && where[0] == '/') {
      where.erase(where.find_last_not_of("\n") + 1);
      sfs::create_symlink(where, bin / tool);
    }
  }
  // With that PATH the script reports unzip missing; a missing archive gives kServeurImpossible,
  // and a ".rar" is refused before any script is built.
  EXPECT_EQ(error_of([&] { remote_result(zip, run_script(zip, bin.path())); }), "unzip absent du serveur");
  EXPECT_EQ(error_of([&] { remote_result("/nowhere/x.zip", run_script("/nowhere/x.zip")); }), kServeurImpossible);
  EXPECT_EQ(error_of([&] { remote_script("/srv/x.rar"); }), kNonPrisEnCharge);
}

// The "VELMOR-OK:" line names the result, carriage returns stripped, joined to the archive's
// folder, "/" for a relative path; without it the last non-blank line, trimmed, is the error, and
// output of only blanks gives kServeurImpossible.
TEST(ServerAnswer, MarkerLinesAndFolders) {
  EXPECT_EQ(remote_result("/srv/a.zip", "noise\r\nVELMOR-OK:a 2\r\n"), "/srv/a 2");
  EXPECT_EQ(remote_result("/a.zip", "VELMOR-OK:a\n"), "/a");
  EXPECT_EQ(remote_result("a.zip", "VELMOR-OK:a\n"), "/a");
  EXPECT_EQ(error_of([&] { remote_result("/a.zip", "  \n first\nlast line \n\n"); }), "last line");
  EXPECT_EQ(error_of([&] { remote_result("/a.zip", " \n\t"); }), kServeurImpossible);
}
