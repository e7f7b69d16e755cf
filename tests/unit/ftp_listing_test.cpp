// FTP listing lines: MLSD facts, Unix and DOS LIST layouts, and the names a
// listing may hand on.
#include <gtest/gtest.h>

#include <ctime>

#include "ftp/listing.hpp"

using namespace velmor::ftp;
using Kind = Row::Kind;

namespace {

// Builds milliseconds since the epoch for a UTC calendar time; timegm reads the fields as UTC, so
// expectations don't depend on the machine's time zone.
int64_t utc_ms(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return int64_t(timegm(&t)) * 1000;
}

// One table row: the input line, whether it should parse, and the fields expected when it does.
// Unset fields default to a plain file, size 0, time 0, mode 0777 and no owner or group.
struct Expect {
  std::string line;
  bool parses;
  std::string name;
  Kind kind = Kind::File;
  std::string target{};
  uint64_t size{0};
  int64_t modified = 0;
  uint16_t mode = 0777;
  std::optional<uint32_t> uid{}, gid{};
};

void check(const std::optional<Row>& r, const Expect& e) {
  SCOPED_TRACE(e.line);
  // ASSERT stops this row on a mismatch, so the field checks below only run on rows whose parse
  // outcome matched.
  ASSERT_EQ(r.has_value(), e.parses);
  if (!r) return;
  EXPECT_EQ(r->name, e.name);
  // Kinds are compared as ints so a failure prints a readable value.
  EXPECT_EQ(int(r->kind), int(e.kind));
  EXPECT_EQ(r->target, e.target);
  EXPECT_EQ(r->size, e.size);
  EXPECT_EQ(r->modified_ms, e.modified);
  // On mismatch the parsed mode is also printed in octal, matching how the table writes modes.
  EXPECT_EQ(r->mode, e.mode) << std::oct << r->mode;
  EXPECT_EQ(r->uid, e.uid);
  EXPECT_EQ(r->gid, e.gid);
}

}  // namespace

// The "sizd" row shows an unknown fact is ignored and leaves size at 0. "with space.txt " keeps
// its trailing space, and "semi; colon" shows only the first "; " splits facts from the name. A
// non-numeric uid like "bob" leaves uid unset rather than rejecting the row. Rejections include a
// line with no "; " separator, a negative size, a short or out-of-range modify stamp, February 29
// in 2021 (not a leap year), a five-digit mode and a non-octal mode.
TEST(FtpListing, MlsdFacts) {
  const std::vector<Expect> cases = {
      // as pure-ftpd writes them
      {"type=file;size=6;modify=20261214125712;UNIX.mode=0644;UNIX.uid=65534;UNIX.gid=65534;unique=fe00g; a.txt", true,
       "a.txt", Kind::File, "", 6, utc_ms(2026, 12, 14, 12, 57, 12), 0644, 65534u, 65534u},
      {"type=dir;sizd=4096;modify=20261214125711;UNIX.mode=0755; sub", true, "sub", Kind::Dir, "", 0,
       utc_ms(2026, 12, 14, 12, 57, 11), 0755},
      {"type=OS.unix=slink:;size=3;modify=20261214125712;UNIX.mode=0777; linkdir", true, "linkdir", Kind::Link, "", 3,
       utc_ms(2026, 12, 14, 12, 57, 12)},
      {"type=OS.unix=slink:/nowhere;size=8; dangling", true, "dangling", Kind::Link, "/nowhere", 8},
      // as pyftpdlib writes them: other fact order, a fraction of a second
      {"modify=20200101000000.123;perm=radfwMT;size=2;type=file;unique=fe; with space.txt ", true, "with space.txt ",
       Kind::File, "", 2, utc_ms(2020, 1, 1) + 123},
      {"Type=DIR;Size=+12; Folder", true, "Folder", Kind::Dir, "", 12},
      {"type=link; l", true, "l", Kind::Link},
      {"type=cdir;modify=20200101000000; .", true, ".", Kind::Dir, "", 0, utc_ms(2020, 1, 1)},
      {"type=pdir; ..", true, "..", Kind::Dir},
      {" no facts at all", true, "no facts at all"},
      {"type=file;size=1;x=a; semi; colon", true, "semi; colon", Kind::File, "", 1},
      {"type=file;unix.mode=755;unix.uid=bob; owner by name", true, "owner by name", Kind::File, "", 0, 0, 0755},
      {"type=file;size=5\r", false, ""},
      {"type=weird; x", false, ""},
      {"type=file;size=abc; x", false, ""},
      {"type=file;size=-1; x", false, ""},
      {"type=file;modify=2020; x", false, ""},
      {"type=file;modify=20201301000000; x", false, ""},
      {"type=file;modify=20210229000000; x", false, ""},
      {"type=file;unix.mode=12345; x", false, ""},
      {"type=file;unix.mode=0899; x", false, ""},
      {"no separator here", false, ""},
  };
  // Each row is traced with its own line so a failing case names itself.
  for (const auto& e : cases) check(parse_mlsd(e.line), e);
}

// A row whose date has a time instead of a year takes the year passed to the parser (2026 here).
// In "-rwsr-Sr-T" the mode keeps only rwx bits: s counts as x, S and T as no x, giving 0744. A
// trailing "+" is tolerated, and the row missing its group column still parses. Names like "root"
// or "ftp" give no uid. An arrow in a plain file's name stays part of the name. Rows rejected:
// "total", a character device, Feb 30, hour 25, no name, an unknown permission letter.
TEST(FtpListing, UnixRows) {
  const std::vector<Expect> cases = {
      // vsftpd and pyftpdlib
      {"-rw-r--r--    1 1001     1001            6 Dec 14 12:57 a.txt", true, "a.txt", Kind::File, "", 6,
       utc_ms(2026, 12, 14, 12, 57), 0644, 1001u, 1001u},
      {"drwxr-xr-x    2 root     root         4096 Jan  3  2021 sub", true, "sub", Kind::Dir, "", 4096,
       utc_ms(2021, 1, 3), 0755},
      {"lrwxrwxrwx    1 65534    nogroup         3 Dec 14 12:57 linkdir -> sub", true, "linkdir", Kind::Link, "sub", 3,
       utc_ms(2026, 12, 14, 12, 57), 0777, 65534u},
      {"lrwxrwxrwx 1 u g 8 Dec 14 12:57 dangling -> /nowhere", true, "dangling", Kind::Link, "/nowhere", 8,
       utc_ms(2026, 12, 14, 12, 57)},
      {"-rw-r--r--   1 root root 2 Dec 14 12:57 with  two  spaces.txt", true, "with  two  spaces.txt", Kind::File, "",
       2, utc_ms(2026, 12, 14, 12, 57), 0644},
      {"-rw-r--r--   1 root root 2 Dec 14 12:57  leading.txt", true, " leading.txt", Kind::File, "", 2,
       utc_ms(2026, 12, 14, 12, 57), 0644},
      {"-rw-r--r--   1 root root 2 Dec 14 12:57 arrow -> in a file name", true, "arrow -> in a file name", Kind::File,
       "", 2, utc_ms(2026, 12, 14, 12, 57), 0644},
      {"-rwsr-Sr-T   1 0 0 5 Feb 29  2024 setuid", true, "setuid", Kind::File, "", 5, utc_ms(2024, 2, 29), 0744, 0u,
       0u},
      {"-rw-r--r--+  1 0 0 5 Dec 14  2020 acl", true, "acl", Kind::File, "", 5, utc_ms(2020, 12, 14), 0644, 0u, 0u},
      {"-rw-r--r-- 1 ftp 1234 Dec 14 12:57 nogroup.txt", true, "nogroup.txt", Kind::File, "", 1234,
       utc_ms(2026, 12, 14, 12, 57), 0644},
      {"total 12", false, ""},
      {"crw-r--r-- 1 0 0 5 Dec 14 12:57 device", false, ""},
      {"-rw-r--r-- 1 0 0 5 Feb 30  2024 bad-date", false, ""},
      {"-rw-r--r-- 1 0 0 5 Dec 14 25:00 bad-time", false, ""},
      {"-rw-r--r-- 1 0 0 5 Dec 14 12:57", false, ""},
      {"-rw-q--r-- 1 0 0 5 Dec 14 12:57 bad-perm", false, ""},
  };
  for (const auto& e : cases) check(parse_list_line(e.line, 2026), e);
}

// Two-digit years map to 2023, 1999 and 2005 here. 12:00AM is midnight and 12:30PM stays 12:30, a
// space before AM is accepted, and commas in sizes are dropped. Month 13, hour 13 with PM, a size
// with letters and a row with no name are refused.
TEST(FtpListing, DosRows) {
  const std::vector<Expect> cases = {
      {"01-02-23  03:04PM       <DIR>          folder", true, "folder", Kind::Dir, "", 0, utc_ms(2023, 1, 2, 15, 4)},
      {"12-31-99  12:00AM              1,234,567 big file.bin", true, "big file.bin", Kind::File, "", 1234567,
       utc_ms(1999, 12, 31)},
      {"07-04-05  12:30PM                 42 noon.txt", true, "noon.txt", Kind::File, "", 42,
       utc_ms(2005, 7, 4, 12, 30)},
      {"07-04-05  11:30 AM                42 spaced.txt", true, "spaced.txt", Kind::File, "", 42,
       utc_ms(2005, 7, 4, 11, 30)},
      {"13-01-23  03:04PM       <DIR>          x", false, ""},
      {"01-02-23  13:04PM       <DIR>          x", false, ""},
      {"01-02-23  03:04PM       12a            x", false, ""},
      {"01-02-23  03:04PM       <DIR>", false, ""},
  };
  for (const auto& e : cases) check(parse_list_line(e.line, 2026), e);
}

// Only names that cannot leave their folder pass: empty, ".", "..", anything with "/" and an
// embedded NUL are refused, while "...", dot files, spaces and a backslash are kept as plain
// names.
TEST(FtpListing, NamesThatStayInTheirFolder) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"/", false},
      {"../etc", false},
      {std::string("a\0b", 3), false},
      {"...", true},
      {".hidden", true},
      {"a b", true},
      {"a\\b", true},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(safe_name(name), ok) << name;
}
