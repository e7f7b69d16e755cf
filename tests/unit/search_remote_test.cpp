// Search on an SSH server (a private OpenSSH on 127.0.0.1): the command line
// byte for byte, hostile patterns and roots that must stay text, and the
// reading of the server's output, which is outside input.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "core/dispatcher.hpp"
#include "core/error.hpp"
#include "ftp/conn.hpp"
#include "search/remote.hpp"
#include "search/search.hpp"
#include "sftp/exec.hpp"
#include "sftp/state.hpp"
#include "sftp/wrapper.hpp"
#include "sshd_server.hpp"
#include "support.hpp"

using namespace velmor;
using namespace velmor::search;
using namespace std::chrono_literals;
using velmor::test::quote;
using velmor::test::sh;
using velmor::test::TempDir;

namespace {

// Compared byte for byte. The script changes into the quoted root and exits with 2 if that fails.
// It uses rg when `command -v` finds it and grep otherwise. Errors from the search are discarded,
// and head caps the output at the limit.
TEST(RemoteScript, Template) {
  EXPECT_EQ(search_script("/srv/site", "foo", false, 1000),
            "cd '/srv/site' 2>/dev/null || exit 2; if command -v rg >/dev/null 2>&1; then rg -n --no-heading "
            "--color never -S --hidden -g '!.git' -g '!node_modules' -F -e 'foo' . ; else grep -rIn "
            "--exclude-dir=.git --exclude-dir=node_modules -F -e 'foo' . ; fi 2>/dev/null | head -n 1000");
  // With regex set, rg gets no -F, which leaves the double space, and grep gets -E in place of -F.
  // A limit of 7 becomes `head -n 7`.
  EXPECT_EQ(search_script("/srv/site", "fo+", true, 7),
            "cd '/srv/site' 2>/dev/null || exit 2; if command -v rg >/dev/null 2>&1; then rg -n --no-heading "
            "--color never -S --hidden -g '!.git' -g '!node_modules'  -e 'fo+' . ; else grep -rIn "
            "--exclude-dir=.git --exclude-dir=node_modules -E -e 'fo+' . ; fi 2>/dev/null | head -n 7");
  // Quoting wraps the text in single quotes. An inner quote closes the quotes, is escaped and then
  // reopened. A newline stays literally inside the quotes.
  EXPECT_EQ(shell_quote(""), "''");
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_quote("a\nb"), "'a\nb'");
  // The strings are built with explicit lengths so the embedded NUL survives. A NUL in either the
  // root or the pattern must throw kNulRefuse instead of producing a script.
  for (auto [root, pat] :
       {std::pair<std::string, std::string>{std::string("/a\0b", 4), "x"}, {"/a", std::string("x\0y", 3)}}) {
    try {
      search_script(root, pat, false, 10);
      ADD_FAILURE() << "NUL accepted";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), kNulRefuse);
    }
  }
}

// Each kept line reads path, line number and text, split on the first two colons. A leading "./"
// is dropped, the path is joined onto the root, and the rest is the text, colons included. Numbers
// must fit in 32 bits and have no sign other than "+" and no space. Paths that climb out of the
// root, lines with an empty path and lines without a number are dropped.
TEST(RemoteScript, ParseHits) {
  struct Case {
    std::string line;
    bool kept;
    std::string path;
    uint32_t number;
    std::string text;
  } cases[] = {
      {"./src/app.js:12:const a = 1;", true, "/srv/site/src/app.js", 12, "const a = 1;"},
      {"./a.txt:7:x:y:z", true, "/srv/site/a.txt", 7, "x:y:z"},
      {"./a.txt:7", true, "/srv/site/a.txt", 7, ""},
      {"a.txt:+8:t", true, "/srv/site/a.txt", 8, "t"},
      {"./a.txt:4294967295:t", true, "/srv/site/a.txt", 4294967295u, "t"},
      {"./a.txt:4294967296:t", false, "", 0, ""},
      {"./a.txt:seven:x", false, "", 0, ""},
      {"./a.txt", false, "", 0, ""},
      {"./a.txt:-1:x", false, "", 0, ""},
      {"./a.txt::x", false, "", 0, ""},
      {"./a.txt:1 :x", false, "", 0, ""},
      {"./../etc/passwd:1:root", false, "", 0, ""},
      {"./a/../../b:1:x", false, "", 0, ""},
      {":1:x", false, "", 0, ""},
      {"Warning: something odd", false, "", 0, ""},
  };
  for (auto& c : cases) {
    // The appended "\r\n" is stripped, because the expected texts carry neither character.
    auto hits = parse_hits("/srv/site/", c.line + "\r\n");
    if (!c.kept) {
      EXPECT_TRUE(hits.empty()) << c.line;
      continue;
    }
    ASSERT_EQ(hits.size(), 1u) << c.line;
    EXPECT_EQ(hits[0].path, c.path);
    EXPECT_EQ(hits[0].line, c.number);
    EXPECT_EQ(hits[0].text, c.text);
  }
  // The root "/" already ends in a slash, so the paths come out as "/a" and not "//a". The last
  // line is read even without a final newline.
  auto two = parse_hits("/", "./a:1:x\nb:2:y");  // no final newline; the root "/"
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].path, "/a");
  EXPECT_EQ(two[1].path, "/b");
  EXPECT_EQ(two[1].text, "y");
  std::string long_text;
  // There are 400 two-byte characters, and the text is cut to 300 counted by g_utf8_strlen, so the
  // limit counts characters and not bytes.
  for (int i = 0; i < 400; ++i) long_text += "é";
  EXPECT_EQ(g_utf8_strlen(parse_hits("/", "./a:1:" + long_text)[0].text.c_str(), -1), 300);
  // a bare "\r" stays in the text
  EXPECT_EQ(parse_hits("/", "./a:1:x\r")[0].text, "x\r");
}

// The grep branch, run by a local shell whose PATH has grep and head but no rg.
TEST(RemoteScript, GrepFallback) {
  // bin holds links to grep and head only. Under the emptied environment `command -v rg` fails and
  // the grep branch runs.
  TempDir bin, root, marks;
  sh("ln -s \"$(command -v grep)\" " + quote(bin / "grep") + " && ln -s \"$(command -v head)\" " + quote(bin / "head"));
  test::write_file(root / "a.txt", "foo\nFOO\nx'y\n");
  // .git/z also contains foo, so a hit there would show the exclusion failing.
  sh("mkdir " + quote(root / ".git") + " && echo foo > " + quote(root / ".git/z"));
  auto run = [&](const std::string& r, const std::string& pattern, bool regex) {
    std::string out;
    // env -i drops every variable, so PATH is only the bin folder.
    sh("env -i PATH=" + quote(bin.path()) + " /bin/sh -c " + quote(search_script(r, pattern, regex, 1000)), &out);
    return parse_hits(r, out);
  };
  auto hits = run(root.path(), "foo", false);
  ASSERT_EQ(hits.size(), 1u) << "grep compares case exactly and skips .git";
  EXPECT_EQ(hits[0].path, root / "a.txt");
  EXPECT_EQ(run(root.path(), "x'y", false).size(), 1u);
  // The regex "F+" matches only the "FOO" line, because the grep branch has no case folding.
  EXPECT_EQ(run(root.path(), "F+", true).size(), 1u);
  // Each string is used once as a pattern and once as part of a root. Running any part of one
  // would create a file in marks, so marks must stay empty.
  for (auto& h :
       {"'; touch " + marks.path() + "/g1; '", "$(touch " + marks.path() + "/g2)", "`touch " + marks.path() + "/g3`"}) {
    run(root.path(), h, false);
    run(root.path() + "/" + h, "foo", true);
  }
  std::string left;
  sh("ls -A " + quote(marks.path()), &left);
  EXPECT_EQ(left, "");
}

// The account the server fixture runs searches as. The environment registered here starts one
// server that every test in this file shares.
const std::string kUser = "velmorsearch";
auto* const env = ::testing::AddGlobalTestEnvironment(new test::SshdEnvironment(kUser, "Search-Test-Pass-5"));
test::SshdServer& server() { return test::SshdEnvironment::server(); }

// Each test gets its own HOME and config folder and no agent, so profiles and learned host keys do
// not leak between tests.
struct OnServer : ::testing::Test {
  test::TestApp t;
  TempDir home, config, root, marks;
  std::shared_ptr<sftp::Sftps> sftps = std::make_shared<sftp::Sftps>();
  std::shared_ptr<ftp::Ftps> ftps = std::make_shared<ftp::Ftps>();
  uint32_t conn = 0;

  void SetUp() override {
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    unsetenv("SSH_AUTH_SOCK");
    // The profile must exist before connect, which looks up "c1" in the config folder.
    test::write_clients(config.path(), Json::array({server().profile("c1")}));
    conn = sftp::connect(t.app, *sftps, "c1", std::nullopt).conn;
    test::write_file(root / "a.txt", "Foo one\nfoo two\nit's here\n$HOME and `id`\n-e dash\n");
    sh("mkdir -p " + quote(root / ".git") + " " + quote(root / "node_modules") + " && echo foo > " +
       quote(root / ".git/x") + " && echo foo > " + quote(root / "node_modules/y"));
    // The tree is given to the server's user, who runs the search. marks is writable by anyone, so
    // a command the server's shell ran would leave a file there.
    sh("chown -R " + kUser + " " + quote(root.path()) + " " + quote(marks.path()) + " && chmod 0777 " +
       quote(marks.path()));
  }

  // Runs the search on the server over the SFTP connection opened in SetUp.
  std::vector<Hit> search(const std::string& r, const std::string& pattern, bool regex, size_t limit = 1000) {
    place::Places p{t.app, *sftps, *ftps};
    return search_tour(p, place::Target::sftp(conn), r, pattern, regex, limit, std::nullopt);
  }
};

TEST_F(OnServer, FindsWithSmartCaseAndExclusions) {
  auto hits = search(root.path() + "/", "foo", false);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].path, root / "a.txt");
  EXPECT_EQ(hits[1].line + hits[0].line, 3u);
  // An uppercase letter makes the match case-sensitive, so only "Foo one" is found.
  EXPECT_EQ(search(root.path(), "Foo", false).size(), 1u);
  EXPECT_EQ(search(root.path(), "it's", false).size(), 1u);
  EXPECT_EQ(search(root.path(), "$HOME and `id`", false).size(), 1u);
  // The leading dash follows -e, so it is read as the pattern and not as an option.
  EXPECT_EQ(search(root.path(), "-e dash", false).size(), 1u);
  EXPECT_EQ(search(root.path(), "f.o", true).size(), 2u);
  EXPECT_EQ(search(root.path(), "foo", false, 1).size(), 1u);
  // A root that does not exist and a regex that does not compile both give an empty result without
  // throwing.
  EXPECT_TRUE(search(root / "missing", "foo", false).empty());
  EXPECT_TRUE(search(root.path(), "(", true).empty());
}

TEST_F(OnServer, HostileTextStaysText) {
  std::string m = marks.path();
  // The strings cover quote breaks, command substitution, backticks, an embedded newline, option
  // injection, a backslash before a quote, a background job and the quote-splicing idiom.
  std::vector<std::string> hostile = {
      "'; touch " + m + "/q1; '", "$(touch " + m + "/q2)",           "`touch " + m + "/q3`",
      "x\ntouch " + m + "/q4\n",  "a' -exec touch " + m + "/q5 ; '", "\\'; touch " + m + "/q6; #",
      "--pre=touch " + m + "/q7", "x; touch " + m + "/q8 &",         "'\"'\"'; touch " + m + "/q9; '",
  };
  for (auto& h : hostile) {
    search(root.path(), h, false);
    search(root.path(), h, true);
    search(root.path() + "/" + h, "foo", false);
    // Here the hostile string is the whole root, a relative path.
    search(h, "foo", true);
  }
  std::string left;
  sh("ls -A " + quote(m), &left);
  EXPECT_EQ(left, "") << "the server's shell ran a part of a pattern or a root";
}

// No connection 999 was ever opened, so the search fails with the closed-connection text.
TEST_F(OnServer, UnknownConnection) {
  place::Places p{t.app, *sftps, *ftps};
  try {
    search_tour(p, place::Target::sftp(999), "/", "x", false, 10, std::nullopt);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Connexion fermée");
  }
}

}  // namespace
