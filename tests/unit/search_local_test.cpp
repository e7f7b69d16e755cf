// Local content search against ripgrep with the same settings on generated
// trees, the ignore rules against git, and the hard cases of a walk (links,
// FIFOs, loops, vanishing files, the size and binary edges, bad patterns).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "core/dispatcher.hpp"
#include "core/error.hpp"
#include "ftp/conn.hpp"
#include "search/byte_searcher.hpp"
#include "search/ignore_rules.hpp"
#include "search/local.hpp"
#include "search/search.hpp"
#include "sftp/wrapper.hpp"
#include "support.hpp"

using namespace velmor;
using namespace velmor::search;
using velmor::test::sh;
using velmor::test::TempDir;

namespace {

// Wraps s in single quotes for the shell and turns each embedded quote into '\'' (close, escaped
// quote, reopen), so it's becomes 'it'\''s' and any path or pattern reaches sh as one word.
std::string q(const std::string& s) {
  std::string o = "'";
  for (char c : s) o += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return o + "'";
}

// Creates the parent folders with mkdir -p before writing; the parent is everything before the
// last slash, so /t/a/b.txt first makes /t/a.
void put(const std::string& path, const std::string& bytes) {
  sh("mkdir -p " + q(path.substr(0, path.rfind('/'))));
  test::write_file(path, bytes);
}

using Key = std::pair<std::string, uint32_t>;

// rg with the settings of our walk; path and line of each hit, and the text.
std::map<Key, std::string> rg(const std::string& root, const std::string& pattern, bool regex) {
  // The flags mirror the walk: --no-config keeps a user's rg settings out, --hidden and -S (smart
  // case) match our defaults, the 20M bound and the two -g globs skip what the walk skips, -F
  // makes the pattern literal, and -e lets a pattern start with a dash. --null puts a NUL after
  // each file name, so a colon in a path cannot be taken for the line separator.
  std::string cmd =
      "cd / && rg --no-config -n --no-heading --with-filename --null --hidden -S --max-filesize 20M "
      "--one-file-system --no-messages -g '!.git' -g '!node_modules' " +
      std::string(regex ? "" : "-F ") + "-e " + q(pattern) + " " + q(root);
  std::string out;
  sh(cmd, &out);
  std::map<Key, std::string> hits;
  // Each output line is path NUL line ':' text; the last line may lack a newline, hence the npos
  // case just below.
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) nl = out.size();
    std::string line = out.substr(pos, nl - pos);
    pos = nl + 1;
    // The line number lies between the NUL and the first colon after it: "/r/a.txt\0" "12:foo bar"
    // gives the key ("/r/a.txt", 12) and the text "foo bar". Colons later in the text stay part of
    // it.
    size_t z = line.find('\0');
    size_t c = line.find(':', z);
    // A line without both separators is skipped rather than parsed.
    if (z == std::string::npos || c == std::string::npos) continue;
    std::string text = line.substr(c + 1);
    // rg keeps the \r of a CRLF line while our hit texts never carry it, so it is dropped before
    // comparing.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    hits[{line.substr(0, z), uint32_t(std::stoul(line.substr(z + 1, c - z - 1)))}] = text;
  }
  return hits;
}

// Runs the native search with no hit limit (SIZE_MAX) and no panel number, keyed the same way as
// rg's hits so both maps can be compared entry by entry.
std::map<Key, std::string> ours(const std::string& root, const std::string& pattern, bool regex) {
  std::map<Key, std::string> hits;
  for (auto& h : local_search_native(root, pattern, regex, SIZE_MAX, std::nullopt)) hits[{h.path, h.line}] = h.text;
  return hits;
}

// Compares the two key sets in both directions and reports the count and first example of each
// missing and extra hit, so a failure names one path and line to look at.
void expect_same(const std::string& root, const std::string& pattern, bool regex) {
  auto want = rg(root, pattern, regex);
  auto got = ours(root, pattern, regex);
  std::vector<std::string> missing, extra;
  for (auto& [k, t] : want)
    if (!got.count(k)) missing.push_back(k.first + ":" + std::to_string(k.second));
  for (auto& [k, t] : got)
    if (!want.count(k)) extra.push_back(k.first + ":" + std::to_string(k.second));
  EXPECT_TRUE(missing.empty() && extra.empty())
      << "pattern " << pattern << (regex ? " (regex)" : " (literal)") << ": " << want.size() << " rg hits, "
      << got.size() << " ours; missing " << (missing.empty() ? "" : missing[0]) << " (" << missing.size() << "), extra "
      << (extra.empty() ? "" : extra[0]) << " (" << extra.size() << ")";
  // Texts agree where the line is short and clean.
  for (auto& [k, t] : want) {
    auto it = got.find(k);
    // Texts are compared only when rg's line is at most 300 bytes and valid UTF-8; our hit texts
    // are cut to 300 characters (see HitTextsAndLineRules), so longer or invalid lines could not
    // agree byte for byte.
    if (it == got.end() || t.size() > 300 || !g_utf8_validate(t.data(), gssize(t.size()), nullptr)) continue;
    EXPECT_EQ(it->second, t) << k.first << ":" << k.second;
  }
}

// A tree with a bit of everything rg and we must agree on.
struct Tree {
  // top is the git repository and root sits one level down, so the rooted rule /rooted.txt in
  // top's .gitignore ignores top/rooted.txt but not proj/rooted.txt.
  TempDir top;
  std::string root;  // inside a git repository whose top holds ignore rules
  Tree() {
    sh("cd " + q(top.path()) + " && git init -q .");
    put(top / ".gitignore", "*.log\n/rooted.txt\nbuild/\n!keep.log\n");
    root = top / "proj";
    // A fixed seed makes the generated tree, and so every expected hit, the same on each run.
    std::mt19937 rng(7);
    const char* words[] = {
        "alpha",      "Beta",     "gamma",         "delta_init(", "foo",       "FOO",   "Foo",
        "bar.baz",    "x(y)",     "café",          "CAFÉ",        "straße",    "naïve", "Ωmega",
        "error",      "Error",    "warn",          "  indent",    "tab\there", "a+b",   "[x]",
        "end$",       "{brace}",  "pipe|bar",      "kelvin",      "sauce",     "k8s",   "ab@cd.com",
        "2024-01-15", "x-y",      "Mail@Host.COM", "12:34:56",    "Ab-cd-EF",  "k-s",   "\xe2\x84\xaa-\xc5\xbf",
        "a-b-c",      "1999-9-09"};
    // File f goes to d(f%7), and under a sub(f%4) folder when f is not a multiple of 3: f=5 gives
    // d5/sub1/file5.txt, f=3 gives d3/file3.txt. Multiples of 4 get .log and are ignored by the
    // top *.log rule.
    for (int f = 0; f < 120; ++f) {
      std::string dir = root + "/d" + std::to_string(f % 7) + (f % 3 ? "/sub" + std::to_string(f % 4) : "");
      std::string text;
      int lines = 5 + int(rng() % 60);
      // Every 11th file uses CRLF endings, so both line-ending styles meet every pattern.
      bool crlf = f % 11 == 0;
      for (int l = 0; l < lines; ++l) {
        int n = int(rng() % 8);
        for (int w = 0; w < n; ++w) text += std::string(words[rng() % (sizeof words / sizeof *words)]) + " ";
        text += crlf ? "\r\n" : "\n";
      }
      // Every 5th file loses its last byte; for a CRLF file (f=0, 55, 110) that leaves a lone \r
      // at the end.
      if (f % 5 == 0 && !text.empty()) text.pop_back();  // no final newline
      put(dir + "/file" + std::to_string(f) + (f % 4 == 0 ? ".log" : ".txt"), text);
    }
    // Hidden files are searched (rg runs with --hidden), and keep.log is re-included by the
    // !keep.log negation.
    put(root + "/.hidden/h.txt", "foo in a hidden folder\n");
    put(root + "/.dotfile", "foo dot\n");
    put(root + "/keep.log", "foo kept by negation\n");
    put(root + "/rooted.txt", "foo not ignored: the rule is rooted at the top\n");
    put(top / "rooted.txt", "foo\n");
    // build/ in the top .gitignore matches a build folder at any depth, so both of these are
    // skipped.
    put(root + "/build/out.txt", "foo in build\n");
    put(root + "/d1/build/deep.txt", "foo in deep build\n");
    put(root + "/node_modules/m.txt", "foo module\n");
    put(root + "/d2/node_modules/m.txt", "foo module\n");
    // A .git folder inside d3 is skipped like the top one.
    put(root + "/d3/.git/info", "foo in a git folder\n");
    // d4 has its own .gitignore, and d4/inner/.ignore re-includes secret2.txt, which d4's secret*
    // rule would hide.
    put(root + "/d4/.gitignore", "*.md\n!important.md\nsecret*\n");
    put(root + "/d4/a.md", "foo md\n");
    put(root + "/d4/important.md", "foo important\n");
    put(root + "/d4/secret1.txt", "foo secret\n");
    put(root + "/d4/inner/.ignore", "!secret2.txt\n");
    put(root + "/d4/inner/secret2.txt", "foo secret whitelisted by .ignore\n");
    put(root + "/d5/.ignore", "only-ignore/\n");
    put(root + "/d5/only-ignore/x.txt", "foo\n");
    // A file name that itself holds glob characters.
    put(root + "/d6/**weird[ab].txt", "foo weird\n");
    put(root + "/d6/.gitignore", "**/deep/**/z.txt\n[ab]*.txt\n");
    put(root + "/d6/deep/q/r/z.txt", "foo z\n");
    put(root + "/d6/a1.txt", "foo a1\n");
    put(root + "/d6/c1.txt", "foo c1\n");
    // A leading NUL makes this file binary, so it gives no hit.
    put(root + "/bin.dat", std::string("\0foo\n", 5));
    // A 1003-byte line whose hit text must be shortened on both sides of the match.
    put(root + "/longline.txt", std::string(500, 'x') + "foo" + std::string(500, 'y') + "\n");
    put(
        root + "/utf8long.txt", "foo " + [] {
          std::string s;
          for (int i = 0; i < 400; ++i) s += "é";
          return s;
        }() + "\n");
    put(root + "/invalid.txt", "foo \xff\xfe bad bytes\n");
    put(root + "/kelvin.txt",
        "\xe2\x84\xaa"
        "elvin with a Kelvin sign\nlong \xc5\xbf"
        "auce\n");
    // A link to a folder and one to a file; the walk's handling of them is checked only through
    // its agreement with rg.
    sh("ln -s " + q(root + "/d0") + " " + q(root + "/linkdir") + " && ln -s " + q(root + "/keep.log") + " " +
       q(root + "/link.txt"));
    // the 20 MiB edge: exactly the bound is searched, one byte more is not
    std::string big(kMaxSearchedFile, 'a');
    // Replaces 9 bytes at offset 100 with "\nbigfoo\n\n", keeping the size exactly
    // kMaxSearchedFile while putting bigfoo on a line of its own.
    big.replace(100, 9, "\nbigfoo\n\n");
    put(root + "/big/exact.txt", big);
    // One more byte puts over.txt past the bound, so a bigfoo hit is expected only from exact.txt.
    big.push_back('a');
    put(root + "/big/over.txt", big);
  }
};

// The tree is built once, on first use, and shared by every test that calls this;
// WalkAgreesWithGitLsFiles adds two files to it and removes them again.
Tree& tree() {
  static Tree t;
  return t;
}

TEST(LocalSearch, SameHitsAsRipgrep) {
  struct Case {
    const char* pattern;
    bool regex;
  } cases[] = {
      {"foo", false},
      {"FOO", false},
      {"Foo", false},
      {"bar.baz", false},
      {"x(y)", false},
      {"café", false},
      {"CAFÉ", false},
      {"straße", false},
      {"kelvin", false},
      {"sauce", false},
      {"k8s", false},
      {"a+b", false},
      {"pipe|bar", false},
      {"end$", false},
      {"tab\there", false},
      {"bigfoo", false},
      {"foo", true},
      {"^foo", true},
      {"foo $", true},
      {"alpha|gamma", true},
      {"[a-z]+_init\\(", true},
      {"(?i)beta", true},
      {"b.r\\.baz", true},
      {"\\bfoo\\b", true},
      {"[A-Z]{3}", true},
      {"\\d", true},
      {"ω", true},
      {"é+", true},
      {"err(or|xx)", true},
      {"^  indent", true},
      {"x\\(y\\)$", true},
      {"bar $", true},
      {"gamma.*delta", true},
      {"(foo|bar)\\.baz", true},
      {"[^a-z ]{4}", true},
      {"[a-z]+ [a-z]+ Foo", true},
      {"(alpha|gamma|foo)", true},
      {"(?:Beta|FOO)", true},
      {"a\\+b|x\\(y", true},
      {"naïve|café", true},
      {"\\w+@\\w+\\.com", true},
      {"[0-9]{4}-[0-9]{2}-[0-9]{2}", true},
      {"[a-z]-[a-z]", true},
      {"gamma [a-z]+ delta", true},
      {"[A-Z][a-z]+@", true},
      // runs of byte sets found by two of their bytes
      {"\\d\\d:[0-9]{2}:\\d{2}", true},
      {"[a-f]{2}-[a-f]{2}-", true},
      {"[a-f]{2}-[A-F]{2}", true},
      {"[a-z]-[a-z]-[a-z]", true},
      {"k-s", true},
      {"[j-l]-[r-t]", true},
      {"[0-9]+-[0-9]{1,2}-[0-9]", true},
      {"\\d{4}-\\d?-", true},
  };
  // Each case is checked against rg on the shared tree; setting SEARCH_TIMES also prints the time
  // each pattern took.
  for (auto& c : cases) {
    auto t0 = std::chrono::steady_clock::now();
    expect_same(tree().root, c.pattern, c.regex);
    if (getenv("SEARCH_TIMES"))
      printf("%-24s %lld ms\n", c.pattern,
             (long long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                 .count());
  }
}

// A trailing "//" on the root must not change the paths: both calls give the same list, and paths
// start with root plus one slash.
TEST(LocalSearch, RootFormsGiveTheSamePaths) {
  auto a = local_search_native(tree().root, "foo", false, SIZE_MAX, std::nullopt);
  auto b = local_search_native(tree().root + "//", "foo", false, SIZE_MAX, std::nullopt);
  ASSERT_FALSE(a.empty());
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].path, b[i].path);
  EXPECT_EQ(a[0].path.rfind(tree().root + "/", 0), 0u);
}

// Checks hit texts and line numbering on small files, all with a limit of 100 hits.
TEST(LocalSearch, HitTextsAndLineRules) {
  TempDir d;
  put(d / "crlf.txt", "one foo\r\ntwo foo\r\n");
  put(
      d / "long.txt", std::string(400, 'x') + "\n" + [] {
        std::string s;
        for (int i = 0; i < 300; ++i) s += "é";
        return s;
      }() + "\n");
  put(d / "lines.txt", "word a\nword b\nnot word\nword");
  put(d / "nul8191.txt", std::string(8191, 'w') + std::string(1, '\0') + "\nword\n");
  put(d / "nul8192.txt", std::string(8192, 'w') + std::string(1, '\0') + "\nword\n");
  // The CRLF file has two hits, and the first hit's text drops the \r.
  auto crlf = local_search_native(d.path(), "foo", false, 100, std::nullopt);
  ASSERT_EQ(crlf.size(), 2u);
  EXPECT_EQ(crlf[0].text, "one foo");
  // $ does not match before a \r, so foo$ finds nothing in the CRLF file.
  EXPECT_TRUE(local_search_native(d.path(), "foo$", true, 100, std::nullopt).empty()) << "$ before \\r";
  auto xs = local_search_native(d.path(), "xxx", false, 100, std::nullopt);
  ASSERT_EQ(xs.size(), 1u);
  // The 400-x line comes back cut to 300 bytes.
  EXPECT_EQ(xs[0].text, std::string(300, 'x'));
  auto es = local_search_native(d.path(), "éé", false, 100, std::nullopt);
  ASSERT_EQ(es.size(), 1u);
  // The line of 300 é (600 bytes) comes back whole: the cut counts characters, as g_utf8_strlen
  // shows.
  EXPECT_EQ(g_utf8_strlen(es[0].text.c_str(), -1), 300);
  // A root that is a file, not a folder, gives no hits.
  auto starts = local_search_native(d / "lines.txt", "^word", true, 100, std::nullopt);
  EXPECT_TRUE(starts.empty()) << "the root is a folder";
  std::vector<uint32_t> lines;
  for (auto& h : local_search_native(d.path(), "^word", true, 100, std::nullopt))
    if (h.path == d / "lines.txt") lines.push_back(h.line);
  EXPECT_EQ(lines, (std::vector<uint32_t>{1, 2, 4}));
  std::set<std::string> files;
  for (auto& h : local_search_native(d.path(), "word", false, 100, std::nullopt)) files.insert(h.path);
  // A NUL within the first 8192 bytes makes the file binary and skipped; one at offset 8192 does
  // not.
  EXPECT_FALSE(files.count(d / "nul8191.txt"));
  EXPECT_TRUE(files.count(d / "nul8192.txt"));
  // the piece after the last newline is a line, even empty
  auto empty = local_search_native(d.path(), "^$", true, 100, std::nullopt);
  std::set<Key> got;
  for (auto& h : empty) got.insert({h.path, h.line});
  EXPECT_TRUE(got.count({d / "crlf.txt", 3}));
  EXPECT_FALSE(got.count({d / "lines.txt", 5}));
}

// Smart case: a pattern with no upper-case letter ignores case (3 hellos, 2 écoles), and one with
// an upper-case letter matches exactly.
TEST(LocalSearch, SmartCase) {
  TempDir d;
  put(d / "a.txt", "Hello\nhello\nHELLO\nÉcole\nécole\n");
  EXPECT_EQ(local_search_native(d.path(), "hello", false, 100, std::nullopt).size(), 3u);
  EXPECT_EQ(local_search_native(d.path(), "Hello", false, 100, std::nullopt).size(), 1u);
  EXPECT_EQ(local_search_native(d.path(), "école", false, 100, std::nullopt).size(), 2u);
  EXPECT_EQ(local_search_native(d.path(), "École", false, 100, std::nullopt).size(), 1u);
  // the raw text decides: an upper-case escape makes the search respect case
  EXPECT_EQ(local_search_native(d.path(), "\\Shello", true, 100, std::nullopt).size(), 0u);
}

// The same text is a valid literal but an invalid regex, whose Error message gives the parser's
// reason followed by the pattern.
TEST(LocalSearch, BadPatterns) {
  TempDir d;
  put(d / "a.txt", "a(b\n");
  EXPECT_EQ(local_search_native(d.path(), "a(b", false, 10, std::nullopt).size(), 1u);
  try {
    local_search_native(d.path(), "a(b", true, 10, std::nullopt);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Expression régulière invalide : missing ): a(b");
  }
  // Back-references and look-arounds are rejected with the same message prefix.
  for (const char* p : {"(a)\\1", "a(?=b)", "(?<=a)b"}) {
    try {
      local_search_native(d.path(), p, true, 10, std::nullopt);
      ADD_FAILURE() << p << " accepted";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Expression régulière invalide : ", 0), 0u) << e.what();
    }
  }
  // linear time on a file the size of the bound: it answers
  TempDir b;
  std::string big(kMaxSearchedFile - 2, 'a');
  big += "\na";
  put(b / "big.txt", big);
  // Patterns that backtrack badly must still answer; ^(a|aa)*$ matches both lines, so there are
  // two hits.
  EXPECT_TRUE(local_search_native(b.path(), "(a*)*b", true, 10, std::nullopt).empty());
  EXPECT_TRUE(local_search_native(b.path(), "(a|aa)*c", true, 10, std::nullopt).empty());
  EXPECT_EQ(local_search_native(b.path(), "^(a|aa)*$", true, 10, std::nullopt).size(), 2u);
}

// 50 files of 100 matching lines give 5000 hits; the 1000 returned must be sorted by path, then by
// line.
TEST(LocalSearch, LimitAndOrder) {
  TempDir d;
  for (int f = 0; f < 50; ++f) {
    std::string text;
    for (int l = 0; l < 100; ++l) text += "match line\n";
    put(d / ("f" + std::to_string(f) + ".txt"), text);
  }
  auto hits = local_search_native(d.path(), "match", false, 1000, std::nullopt);
  ASSERT_EQ(hits.size(), 1000u);
  for (size_t i = 1; i < hits.size(); ++i) {
    bool ordered =
        hits[i - 1].path < hits[i].path || (hits[i - 1].path == hits[i].path && hits[i - 1].line < hits[i].line);
    ASSERT_TRUE(ordered) << i;
  }
  // a newer interface search makes an older walk quit
  PANNEAU = 5;
  EXPECT_TRUE(local_search_native(d.path(), "match", false, 1000, uint64_t(4)).empty());
  EXPECT_EQ(local_search_native(d.path(), "match", false, 100000, uint64_t(5)).size(), 5000u);
}

// The panel shows only its latest search, and threads may start two searches
// in the reverse of the order the page sent them: the older one must be the
// one that quits, whether it starts while the newer runs or after it ended.
TEST(LocalSearch, AnOlderPanelSearchQuitsWhicheverStartsFirst) {
  // Checks that whichever of two panel searches starts first, the older one gives up.
  TempDir d;
  // 900 files with one hit each, fewer than the panel's limit, so the newer search must list them
  // all.
  constexpr size_t kFiles = 900;  // under the panel's limit
  sh("cd " + q(d.path()) + " && mkdir d0 d1 d2 d3 d4 d5 d6 d7 d8 d9");
  for (size_t f = 0; f < kFiles; ++f)
    test::write_file(d / ("d" + std::to_string(f % 10) + "/f" + std::to_string(f)), "match\n");
  // With 0 the older search is released after the newer one has answered; with 20 it is released
  // 20 ms after dispatch, possibly while the newer one still runs.
  for (int wait_ms : {0, 20}) {
    // Each round starts from a zeroed counter, as in a program that has just started.
    PANNEAU = 0;  // a fresh program's
    test::TestApp t;
    Dispatcher disp{t.app};
    register_commands(disp, std::make_shared<sftp::Sftps>(), std::make_shared<ftp::Ftps>());
    std::function<void()> older_go;
    // The gate holds back the first search (pattern "match") by keeping its go callback, and lets
    // every other search through at once.
    disp.set_gate("search_files",
                  [&](const Invocation& inv, std::function<void()> go, std::function<void(std::string)>) {
                    if (inv.args.value("pattern", "") == "match") older_go = std::move(go);
                    else go();
                  });
    // The test owns the main context so pump_until can run its loop and deliver the answers.
    g_main_context_acquire(nullptr);
    std::optional<Answer> older, newer;
    Json args{{"protocol", "local"}, {"conn", nullptr}, {"root", d.path()}, {"regex", false}};
    args["pattern"] = "match";
    // The page sends the older search first, then the newer one with pattern atch.
    ASSERT_TRUE(disp.dispatch({"search_files", args, false, "main"}, [&](Answer a) { older = std::move(a); }));
    args["pattern"] = "atch";
    ASSERT_TRUE(disp.dispatch({"search_files", args, false, "main"}, [&](Answer a) { newer = std::move(a); }));
    if (wait_ms) std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    else ASSERT_TRUE(test::pump_until([&] { return newer.has_value(); }));
    // Only now does the older search start.
    older_go();
    ASSERT_TRUE(test::pump_until([&] { return older && newer; }));
    g_main_context_release(nullptr);
    // The newer answer must be a JSON array with one entry per file, and the older one must be
    // empty.
    ASSERT_EQ(newer->kind, Answer::Kind::Json) << newer->text;
    EXPECT_EQ(Json::parse(newer->text).size(), kFiles) << "wait " << wait_ms;
    EXPECT_EQ(Json::parse(older->text).size(), 0u) << "wait " << wait_ms;
  }
}

// The tree holds link loops, a broken link, a FIFO, and a folder without permissions; none of them
// may hang the walk or break it.
TEST(LocalSearch, HostileTrees) {
  TempDir d;
  put(d / "ok.txt", "needle\n");
  put(d / "deep/ok.txt", "needle\n");
  sh("ln -s .. " + q(d / "deep/loop") + " && ln -s loop2 " + q(d / "loop1") + " && ln -s loop1 " + q(d / "loop2") +
     " && ln -s /nonexistent " + q(d / "broken") + " && mkfifo " + q(d / "fifo") + " && mkdir " + q(d / "closed") +
     " && echo needle > " + q(d / "closed/x.txt") + " && chmod 000 " + q(d / "closed"));
  // files that come and go while the walk runs
  std::atomic<bool> done{false};
  // A thread keeps creating and deleting files during the walk; their hits are discarded, since
  // each file may or may not exist when read.
  std::thread churn([&] {
    for (int i = 0; !done; ++i) {
      std::string p = d / ("churn" + std::to_string(i % 50) + ".txt");
      put(p, "needle\n");
      ::unlink(p.c_str());
    }
  });
  std::set<std::string> paths;
  // Twenty rounds give the races with the churn thread more chances to happen.
  for (int round = 0; round < 20; ++round)
    for (auto& h : local_search_native(d.path(), "needle", false, 1000, std::nullopt))
      if (h.path.find("churn") == std::string::npos) paths.insert(h.path);
  done = true;
  churn.join();
  // Permissions are restored so the temporary folder can be removed.
  sh("chmod 755 " + q(d / "closed"));
  EXPECT_TRUE(paths.count(d / "ok.txt"));
  EXPECT_TRUE(paths.count(d / "deep/ok.txt"));
  // No hit may come through the loop links.
  for (auto& p : paths) EXPECT_EQ(p.find("loop"), std::string::npos) << p;
  // root ignores folder permissions, so only other users must miss closed/x.txt.
  if (getuid() != 0) {
    EXPECT_FALSE(paths.count(d / "closed/x.txt"));
  }
  // a root that does not exist is no error
  EXPECT_TRUE(local_search_native(d / "missing", "needle", false, 10, std::nullopt).empty());
}

// Each rule set against `git check-ignore` for paths whose folders are not
// themselves ignored.
TEST(IgnoreRules, AgreeWithGit) {
  // Each line of the rule set exercises one gitignore feature: negation, rooted rules, **, escaped
  // spaces, # and !, character classes, folder-only rules, comments, and a blank line.
  const char* rules =
      "*.o\n"
      "!keep.o\n"
      "/top.txt\n"
      "docs/*.md\n"
      "**/gen/*.c\n"
      "a/**/z\n"
      "logs/**\n"
      "trail\\ \n"
      "\\#hash\n"
      "\\!bang\n"
      "space \n"
      "ch[a-c]r\n"
      "q?.txt\n"
      "[!x]y.dat\n"
      "dironly/\n"
      "foo/bar.txt\n"
      "# comment\n"
      "\n"
      "***star\n"
      "mid/**/end.txt\n";
  // The flag marks entries created as folders; dironly/ applies only to those, so file/dironly, a
  // file, is expected not to be ignored.
  std::vector<std::pair<std::string, bool>> paths = {
      {"x.o", false},           {"sub/x.o", false},      {"keep.o", false},      {"sub/keep.o", false},
      {"top.txt", false},       {"sub/top.txt", false},  {"docs/a.md", false},   {"docs/sub/a.md", false},
      {"sub/docs/a.md", false}, {"gen/x.c", false},      {"p/q/gen/x.c", false}, {"gen/x.h", false},
      {"a/z", false},           {"a/b/c/z", false},      {"b/a/z", false},       {"logs/x", false},
      {"logs/y/z", false},      {"trail ", false},       {"#hash", false},       {"!bang", false},
      {"space", false},         {"chbr", false},         {"chdr", false},        {"q1.txt", false},
      {"q12.txt", false},       {"ay.dat", false},       {"xy.dat", false},      {"dironly", true},
      {"sub/dironly", true},    {"file/dironly", false}, {"foo/bar.txt", false}, {"x/foo/bar.txt", false},
      {"comment", false},       {"xstar", false},        {"mid/end.txt", false}, {"mid/a/b/end.txt", false},
  };
  TempDir repo;
  sh("cd " + q(repo.path()) + " && git init -q .");
  put(repo / ".gitignore", rules);
  std::string input;
  for (auto& [p, dir] : paths) {
    if (dir) {
      sh("mkdir -p " + q(repo / p));
    } else {
      put(repo / p, "x");
    }
    input += p + "\n";
  }
  put(repo / "paths.lst", input);
  std::string out;
  // With -n and -v, git check-ignore prints source:line:pattern, a tab, and the path, and leaves
  // the fields empty for paths that match no rule.
  sh("cd " + q(repo.path()) + " && git check-ignore --no-index -n -v --stdin < paths.lst", &out);
  std::map<std::string, bool> git;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    std::string line = out.substr(pos, nl - pos);
    pos = nl + 1;
    size_t tab = line.find('\t');
    std::string meta = line.substr(0, tab), path = line.substr(tab + 1);
    // The pattern follows the second colon: ".gitignore:1:*.o\tx.o" gives *.o (ignored), while
    // "::\tchdr" gives an empty pattern (not ignored). A pattern starting with ! means the last
    // match was a negation, so the path is kept.
    size_t c2 = meta.find(':', meta.find(':') + 1);
    std::string pat = meta.substr(c2 + 1);
    git[path] = !pat.empty() && pat[0] != '!';
  }
  // The same rule text is parsed by IgnoreRules, and each path must get git's answer.
  IgnoreRules r(rules);
  for (auto& [p, dir] : paths) {
    ASSERT_TRUE(git.count(p)) << p;
    EXPECT_EQ(r.match(p, dir) == IgnoreMatch::Ignore, git[p]) << p;
  }
}

// Patterns a hostile ignore file can hold, that used to take exponential time
// against a long name (the star before each "a" retried every split): each
// answer now comes at once, and the same as git's.
TEST(IgnoreRules, ManyStarsDoNotBacktrackForever) {
  // as is 100 a's and deep is 40 "a/" levels (80 bytes), long enough that a glob matcher which
  // retries every split would not finish.
  const std::string as(100, 'a');
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "a/";
  struct Case {
    std::string glob, text;
    bool want;
  };
  const std::vector<Case> cases = {
      {"*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", as, false},
      {"*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", as + "b", true},
      {"*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", as + "/b", false},
      {"**/a/**/a/**/a/**/a/**/a/**/a/**/b", deep + "c", false},
      {"**/a/**/a/**/a/**/a/**/a/**/a/**/b", deep + "b", true},
      {"a*/**/*a*a*a*a*a*a*a*a*a*a*b", deep + as, false},
  };
  // A single star does not cross a slash, so as + "/b" is not matched while as + "b" is.
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.glob, c.text), c.want) << c.glob << " " << c.text;
  // Through IgnoreRules the same rule leaves 100 a's with no match at all.
  IgnoreRules r("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b\n");
  EXPECT_EQ(r.match(as, false), IgnoreMatch::None);
}

// The whole stack of ignore files: the files the walk visits are the ones git
// calls untracked and not ignored.
TEST(IgnoreRules, WalkAgreesWithGitLsFiles) {
  // A temporary HOME whose .gitconfig names a global excludes file; XDG_CONFIG_HOME is unset so
  // git reads that file and no other.
  TempDir home;
  std::string old_home = getenv("HOME") ? getenv("HOME") : "";
  setenv("HOME", home.path().c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  put(home / ".gitconfig", "[core]\n\texcludesFile = ~/global-ignore\n");
  put(home / "global-ignore", "*.glob\n");
  Tree& t = tree();
  put(t.top / ".git/info/exclude", "*.excl\n");
  put(t.root + "/x.glob", "foo\n");
  put(t.root + "/d2/y.excl", "foo\n");
  std::string out;
  // git ls-files -o --exclude-standard lists untracked, non-ignored files relative to the current
  // folder, NUL-separated because of -z.
  sh("cd " + q(t.root) + " && HOME=" + q(home.path()) + " git ls-files -o --exclude-standard -z .", &out);
  std::set<std::string> want;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t z = out.find('\0', pos);
    std::string p = out.substr(pos, z - pos);
    pos = z + 1;
    want.insert(p);
  }
  // git knows nothing of .ignore files (d4/inner, d5), lists links and
  // binaries, and stops at the nested repository d3
  auto outside = [](const std::string& p) {
    // Removes from both sides the paths where git and the walk differ by design, named in the
    // comment above.
    return p.find("node_modules") != std::string::npos || p.rfind("link", 0) == 0 || p.rfind("big/", 0) == 0 ||
           p == "bin.dat" || p.rfind("d3/", 0) == 0 || p.rfind("d4/inner/", 0) == 0 || p.rfind("d5/", 0) == 0;
  };
  // erase returns the next iterator, so the loop can delete while it walks the set.
  for (auto it = want.begin(); it != want.end();) it = outside(*it) ? want.erase(it) : std::next(it);
  std::set<std::string> got;
  // every file holds some line: "." or "^$" matches one (binary and big ones aside)
  for (const char* pat : {".", "^$"})
    for (auto& h : local_search_native(t.root, pat, true, SIZE_MAX, std::nullopt)) {
      // Hit paths are absolute; the root and its slash are cut so they compare with git's relative
      // paths.
      std::string rel = h.path.substr(t.root.size() + 1);
      if (!outside(rel)) got.insert(rel);
    }
  EXPECT_EQ(got, want);
  // HOME is restored and the two added files deleted, because the tree is shared with the other
  // tests.
  setenv("HOME", old_home.c_str(), 1);
  ::unlink((t.root + "/x.glob").c_str());
  ::unlink((t.root + "/d2/y.excl").c_str());
}

// want is the literal a file must contain for the pattern to match, and whole says whether that
// literal is the entire pattern. With folding, letters such as k and s and non-ASCII letters are
// left out, as kelvin → elvin and désolé → ol show.
TEST(RequiredLiteral, Extraction) {
  struct Case {
    const char* pattern;
    bool regex, fold;
    const char* want;  // "" for none
    bool whole;
  } cases[] = {
      {"foo", false, false, "foo", true},
      {"a.b", false, false, "a.b", true},
      {"[a-z]+_init\\(", true, false, "_init(", false},
      {"ab*c", true, false, "c", false},
      {"abc+d", true, false, "abc", false},
      {"x(ab)*yz", true, false, "yz", false},
      {"foo|bar", true, false, "", false},
      {"(?i)foo", true, false, "", false},
      {"a\\.b", true, false, "a.b", true},
      {"kelvin", false, true, "elvin", false},
      {"désolé", false, true, "ol", false},
      {"ab{0,3}c", true, false, "c", false},
      {"ab{2}c", true, false, "ab", false},
      {"\\bword\\b", true, false, "word", false},
      {"(a*)*b", true, false, "b", false},
      {"\\x41bc", true, false, "", false},
  };
  // Top-level alternatives made only of literals come back as a list, with escapes such as \.
  // resolved.
  EXPECT_EQ(literal_alternatives("(error|warning|fatal)", true),
            (std::vector<std::string>{"error", "warning", "fatal"}));
  EXPECT_EQ(literal_alternatives("ERR_|WARN_", false), (std::vector<std::string>{"ERR_", "WARN_"}));
  EXPECT_EQ(literal_alternatives("a\\.b|cd", true), (std::vector<std::string>{"a.b", "cd"}));
  // Each of these shapes gives no list.
  for (const char* no : {"ab|c", "a.|bc", "(ab|cd)e", "sk|ab", "ab|cd|ef|gh|ij", "[ab]|cd", "ab"})
    EXPECT_FALSE(literal_alternatives(no, true)) << no;
  // required_shape gives one byte set per position of a fixed run the match must contain; with
  // folding, a letter's set holds both cases.
  struct Shape {
    const char* pattern;
    bool fold;
    const char* want;  // each position's bytes, "|" between positions; "" for none
  } shapes[] = {
      {"[0-9]{4}-[0-9]{2}-[0-9]{2}", true,
       "0123456789|0123456789|0123456789|0123456789|-|0123456789|0123456789|-|0123456789|0123456789"},
      {"\\d+:\\d\\d:", false, ":|0123456789|0123456789|:"},
      {"[a-c]x-y*", true, "ABCabc|Xx|-"},
      {"ab-c", false, "a|b|-|c"},
      {"[ab]+-[c]{2,3}=", false, "-|c|c"},
      {"k-s", true, ""},
      {"[k]-x=", true, "-|Xx|="},
      {"[^a]-x", false, "-|x"},
      {"x-(a|b)-y", false, "x|-"},
      {"a|b-c", false, ""},
      {"[0-9]{4}", false, ""},
  };
  // Each set is written as its bytes in ascending order, positions joined by "|": with folding,
  // [a-c]x-y* gives ABCabc|Xx|-, where the optional y* ends the run.
  for (auto& c : shapes) {
    auto got = required_shape(c.pattern, c.fold);
    if (!*c.want) {
      EXPECT_FALSE(got) << c.pattern;
      continue;
    }
    ASSERT_TRUE(got) << c.pattern;
    std::string text;
    for (auto& set : *got) {
      if (!text.empty()) text += '|';
      for (int b = 0; b < 256; ++b)
        if (set[size_t(b)]) text += char(b);
    }
    EXPECT_EQ(text, c.want) << c.pattern;
  }
  // every other literal run of the sequence is required too
  auto mail = required_literal("\\w+@\\w+\\.com", true, true);
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->bytes, ".com");
  EXPECT_EQ(mail->others, std::vector<std::string>{"@"});
  // For ab*cdef+g the a and the final g are listed in others as well.
  EXPECT_EQ(required_literal("ab*cdef+g", true, false)->others, (std::vector<std::string>{"a", "g"}));
  // Each case must give the expected literal and whole flag, or none at all when want is empty.
  for (auto& c : cases) {
    auto r = required_literal(c.pattern, c.regex, c.fold);
    if (!*c.want) {
      EXPECT_FALSE(r) << c.pattern;
      continue;
    }
    ASSERT_TRUE(r) << c.pattern;
    EXPECT_EQ(r->bytes, c.want) << c.pattern;
    EXPECT_EQ(r->whole, c.whole) << c.pattern;
  }
}

}  // namespace
