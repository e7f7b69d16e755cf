// Document previews: the text helpers, the scheme's confinement to the
// previews cache, and the EPUB reader on books written at test time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "apercu/apercu.hpp"
#include "core/dispatcher.hpp"
#include "core/error.hpp"
#include "core/paths.hpp"
#include "ftp/conn.hpp"
#include "sftp/state.hpp"
#include "support.hpp"

using namespace velmor;
using namespace velmor::apercu;
using velmor::test::TempDir;
namespace sfs = std::filesystem;

namespace {

using velmor::test::error_of;

// Quotes s for sh by wrapping it in single quotes and turning each embedded quote into '\''
// (close, escaped quote, reopen), so it's becomes 'it'\''s' and reaches the script as one word.
std::string q(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A book: each pair is (member name, content), in archive order.
void make_book(const std::string& path, const std::vector<std::pair<std::string, std::string>>& members) {
  // Each name and content goes to its own file in d and is read back by the script, so hostile
  // names such as "../../escaped.txt" and arbitrary bytes never need escaping inside Python
  // source.
  TempDir d;
  std::string script = "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w')\n";
  int k = 0;
  for (auto& [name, content] : members) {
    std::string n = d / ("n" + std::to_string(k)), c = d / ("c" + std::to_string(k));
    test::write_file(n, name);
    test::write_file(c, content);
    // The name is read as UTF-8 text and the content as raw bytes; writestr appends in vector
    // order, so "mimetype" stays first where a test lists it first.
    script += "z.writestr(open(" + q(n) + ", encoding='utf-8').read(), open(" + q(c) + ", 'rb').read())\n";
    ++k;
  }
  script += "z.close()\n";
  test::write_file(d / "make.py", script);
  ASSERT_EQ(test::sh("python3 " + q(d / "make.py") + " " + q(path)), 0);
}

// Names OEBPS/content.opf as the package; "package missing" supplies this container without that
// member to reach the "manquant" error.
const std::string kContainer =
    R"(<?xml version="1.0"?><container xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles>)"
    R"(<rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles></container>)";

// Manifest and spine are raw XML fragments, so tests can place entities, dangling idrefs or
// repeated ids in them; the title gets two spaces on each side, which the reading page is expected
// to trim.
std::string opf(const std::string& title, const std::string& manifest, const std::string& spine) {
  return R"(<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf"><metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title>  )" +
         title + "  </dc:title></metadata><manifest>" + manifest + "</manifest><spine>" + spine + "</spine></package>";
}

// The head title "T" is the fallback Headings expects when the body has no heading.
std::string chapter(const std::string& body) {
  return R"(<?xml version="1.0"?><!DOCTYPE html><html xmlns="http://www.w3.org/1999/xhtml"><head><title>T</title></head><body>)" +
         body + "</body></html>";
}

// setenv with overwrite 1 replaces any XDG_CACHE_HOME the runner had, so each test writes and
// serves previews under its own fresh folder.
struct Previews : ::testing::Test {
  TempDir cache_home, work;
  void SetUp() override { setenv("XDG_CACHE_HOME", cache_home.path().c_str(), 1); }
  // Served paths name "s1" as their first segment ("/s1/a%20b.html"); create_directories also
  // succeeds on an existing folder, so calling folder() twice in one test is harmless.
  std::string folder() {
    std::string f = cache() + "/s1";
    sfs::create_directories(f);
    return f;
  }
  std::string page(const std::string& f) { return test::read_file(f + "/Lecture.html"); }
};

}  // namespace

// Unreserved characters and '/' pass through while '%' itself becomes %25; decoding accepts either
// hex case and leaves '%' as it is unless two hex digits follow, so "%zz%41" keeps "%zz" and turns
// %41 into "A".
TEST(Texts, PercentCodingEscapingAndMime) {
  EXPECT_EQ(encode("a b/é"), "a%20b/%C3%A9");
  EXPECT_EQ(encode("x-._~%"), "x-._~%25");
  EXPECT_EQ(decode("a%20b.html"), "a b.html");
  EXPECT_EQ(decode("%2Fetc%2fhosts"), "/etc/hosts");
  EXPECT_EQ(decode("100%"), "100%");
  EXPECT_EQ(decode("%4"), "%4");
  EXPECT_EQ(decode("%zz%41"), "%zzA");
  EXPECT_EQ(decode("%FF"), "\xEF\xBF\xBD");
  EXPECT_EQ(html("<a href=\"x\">&</a>"), "&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;");
  // Extensions are compared without case; unknown or empty ones fall back to
  // application/octet-stream.
  EXPECT_EQ(mime_for("XHTML"), "application/xhtml+xml");
  EXPECT_EQ(mime_for("bin"), "application/octet-stream");
  EXPECT_EQ(mime_for(""), "application/octet-stream");
  EXPECT_EQ(mime_for("html"), "text/html; charset=utf-8");
}

// heading takes the first heading with text, drops inner tags and collapses whitespace runs, so
// "Chap<b>ter</b>  1" gives "Chapter 1"; a blank h1 gives way to the h2, and the head title counts
// only when no heading has text.
TEST(Texts, Headings) {
  EXPECT_EQ(heading(chapter("<h1>Chap<b>ter</b>  1</h1>")), "Chapter 1");
  EXPECT_EQ(heading(chapter("<h1>   </h1><h2>Deux</h2>")), "Deux");
  EXPECT_EQ(heading("<html><body><p>none</p></body></html>"), std::nullopt);
  EXPECT_EQ(heading(chapter("<p>x</p>")), "T");  // the title comes last
  EXPECT_EQ(heading("<h1>unclosed"), std::nullopt);
}

// Each path is decoded and resolved, ".." included, and must end on a regular file inside the
// cache: "Text/../Text" stays inside and is served, while climbing out, an encoded absolute path,
// a link pointing outside, a folder, the root and a missing file give 404.
TEST_F(Previews, SchemeServesOnlyFilesInsideTheCache) {
  std::string f = folder();
  sfs::create_directories(f + "/livre/Text");
  test::write_file(f + "/livre/Text/c1.xhtml", "<p/>");
  test::write_file(f + "/a b.html", "hi");
  test::write_file(f + "/README", "r");
  test::write_file(work / "outside.txt", "secret");
  // link.txt lies inside the folder, so only its target outside makes it refused.
  sfs::create_symlink(work / "outside.txt", f + "/link.txt");
  struct Case {
    std::string path;
    int status;
    std::string type;
  } cases[] = {
      {"/s1/a%20b.html", 200, "text/html; charset=utf-8"},
      {"/s1/livre/Text/../Text/c1.xhtml", 200, "application/xhtml+xml"},
      {"/s1/README", 200, "application/octet-stream"},
      {"/s1/../../x", 404, "text/plain"},
      {"/s1/../../../../../../../etc/hosts", 404, "text/plain"},
      {"/%2Fetc%2Fhosts", 404, "text/plain"},
      {"/s1/link.txt", 404, "text/plain"},
      {"/s1", 404, "text/plain"},
      {"/", 404, "text/plain"},
      {"/icone/pdf", 404, "text/plain"},
      {"/s1/missing", 404, "text/plain"},
  };
  for (auto& c : cases) {
    Response r = serve(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.type, c.type) << c.path;
    // A book's pages reach nothing outside the previews, whatever the answer.
    EXPECT_EQ(r.policy, kPolicy) << c.path;
    // A refused answer carries no body, so no byte of an outside file comes back with an error.
    if (r.status != 200) {
      EXPECT_EQ(r.body, "") << c.path;
    }
  }
  EXPECT_EQ(serve("/s1/a%20b.html").body, "hi");
}

TEST_F(Previews, CleanRemovesEarlierPreviews) {
  std::string f = folder();
  test::write_file(f + "/x.html", "x");
  // clean removes the whole apercus folder under cache_dir(), s1 included, so the page written
  // before is no longer served.
  clean();
  EXPECT_FALSE(sfs::exists(cache_dir() + "/apercus"));
  EXPECT_EQ(serve("/s1/x.html").status, 404);
  clean();  // nothing there: no error
}

TEST_F(Previews, ReadsABookIntoAReadingPage) {
  std::string book = work / "Guide.EPUB";
  // The spine exercises each rule: c1 is listed under its heading, c2 is left out as linear="no",
  // "nope" names no manifest item and is skipped, c3 is not XML and is listed by file name, and
  // "gone" has no member yet is still listed.
  make_book(book, {
                      {"mimetype", "application/epub+zip"},
                      {"META-INF/container.xml", kContainer},
                      {"OEBPS/content.opf",
                       opf("Le &lt;guide&gt; &amp; \"co\"",
                           R"(<item id="c1" href="Text/c%201.xhtml"/><item id="c2" href="Text/c2.xhtml"/>)"
                           R"(<item id="c3" href="Text/c3.xhtml"/><item id="gone" href="Text/gone.xhtml"/>)"
                           R"(<item id="c1" href="Text/c%201.xhtml"/>)",
                           R"(<itemref idref="c1"/><itemref idref="c2" linear="no"/><itemref idref="nope"/>)"
                           R"(<itemref idref="c3"/><itemref idref="gone"/>)")},
                      {"OEBPS/Text/c 1.xhtml", chapter("<h1>Un &amp; <i>deux</i></h1>")},
                      {"OEBPS/Text/c2.xhtml", chapter("<h1>Hors</h1>")},
                      {"OEBPS/Text/c3.xhtml", "<not xml"},
                  });
  std::string f = folder();
  // Members are unpacked under "livre/" inside the folder, the prefix every chapter link carries.
  EXPECT_EQ(epub_reader(book, f), "Lecture.html");
  std::string p = page(f);
  // The title's XML entities are decoded, its spaces trimmed, and the text escaped again for HTML,
  // so the quotes come out as &quot;.
  EXPECT_NE(p.find("<title>Le &lt;guide&gt; &amp; &quot;co&quot;</title>"), std::string::npos);
  // The href "Text/c%201.xhtml" is decoded to find member "OEBPS/Text/c 1.xhtml" and encoded again
  // in the link, and the heading loses its inner <i>.
  EXPECT_NE(p.find("<li><a href=\"livre/OEBPS/Text/c%201.xhtml\">Un &amp; deux</a></li>"
                   "<li><a href=\"livre/OEBPS/Text/c3.xhtml\">c3.xhtml</a></li>"
                   "<li><a href=\"livre/OEBPS/Text/gone.xhtml\">gone.xhtml</a></li></ol>"),
            std::string::npos)
      << p;
  EXPECT_EQ(serve("/s1/livre/OEBPS/Text/c%201.xhtml").status, 200);
}

TEST_F(Previews, BookPartsNeverLeaveTheBook) {
  std::string book = work / "evil.epub";
  test::write_file(work / "secret.xhtml", chapter("<h1>Secret</h1>"));
  std::string f = folder();
  // The chapter climbs from the book to a file beside the preview folder.
  test::write_file(cache() + "/secret.xhtml", chapter("<h1>Secret</h1>"));
  // From the package folder f/livre/OEBPS, "../../../" passes f/livre and f to reach cache(),
  // where the secret waits; item c makes the same climb with encoded dots, and the last two
  // members try climbing and absolute names.
  make_book(book,
            {
                {"META-INF/container.xml", kContainer},
                {"OEBPS/content.opf", opf("Evil",
                                          R"(<item id="a" href="../../../secret.xhtml"/><item id="b" href="ok.xhtml"/>)"
                                          R"(<item id="c" href="%2E%2E/%2E%2E/%2E%2E/secret.xhtml"/>)",
                                          R"(<itemref idref="a"/><itemref idref="b"/><itemref idref="c"/>)")},
                {"OEBPS/ok.xhtml", chapter("<h1>Ok</h1>")},
                {"../../escaped.txt", "x"},
                {"/tmp/absolute-from-epub.txt", "x"},
            });
  // The book still opens: escaping items and members are dropped rather than failing the whole
  // read.
  EXPECT_EQ(epub_reader(book, f), "Lecture.html");
  std::string p = page(f);
  EXPECT_EQ(p.find("Secret"), std::string::npos);
  EXPECT_EQ(p.find("secret.xhtml"), std::string::npos);
  EXPECT_NE(p.find(">Ok</a>"), std::string::npos);
  EXPECT_FALSE(sfs::exists(cache() + "/escaped.txt"));
  EXPECT_FALSE(sfs::exists(f + "/escaped.txt"));
  EXPECT_FALSE(sfs::exists("/tmp/absolute-from-epub.txt"));

  // A container that points outside the book has no package document.
  std::string book2 = work / "evil2.epub";
  // A rootfile climbing out of the book counts as absent, so the error names the path as written.
  make_book(book2, {{"META-INF/container.xml",
                     R"(<container><rootfiles><rootfile full-path="../../secret.xhtml"/></rootfiles></container>)"}});
  EXPECT_EQ(error_of([&] { epub_reader(book2, folder()); }), "Epub incomplet : ../../secret.xhtml manquant.");
}

// Each case checks only a prefix through rfind(prefix, 0) == 0, so detail after "Epub illisible :
// " may vary; a DOCTYPE declaring an entity is refused rather than expanded, and a spine with only
// non-linear chapters leaves nothing to read.
TEST_F(Previews, BookFailures) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> members;
    std::string error;  // prefix
  } cases[] = {
      {"no container", {{"x", "y"}}, "Epub incomplet : META-INF/container.xml manquant."},
      {"doctype in container",
       {{"META-INF/container.xml", "<!DOCTYPE x [<!ENTITY e \"boom\">]><container>&e;</container>"}},
       "Epub illisible : "},
      {"no rootfile", {{"META-INF/container.xml", "<container/>"}}, "Epub illisible : pas de fichier OPF."},
      {"package missing", {{"META-INF/container.xml", kContainer}}, "Epub incomplet : OEBPS/content.opf manquant."},
      {"only non-linear",
       {{"META-INF/container.xml", kContainer},
        {"OEBPS/content.opf", opf("t", R"(<item id="a" href="a.xhtml"/>)", R"(<itemref idref="a" linear="no"/>)")}},
       "Epub sans chapitre lisible."},
  };
  for (auto& c : cases) {
    std::string book = work / "b.epub";
    sfs::remove(book);
    make_book(book, c.members);
    std::string e = error_of([&] { epub_reader(book, folder()); });
    EXPECT_EQ(e.rfind(c.error, 0), 0u) << c.what << ": " << e;
  }
  test::write_file(work / "plain.epub", "not a zip");
  EXPECT_EQ(error_of([&] { epub_reader(work / "plain.epub", folder()); }).rfind("Epub illisible : ", 0), 0u);
}

TEST_F(Previews, QuicklookCommand) {
  test::TestApp t;
  Dispatcher d{t.app};
  register_commands(d, std::make_shared<sftp::Sftps>(), std::make_shared<ftp::Ftps>());
  // call holds the default GLib main context while dispatching and pumps it until the answer
  // callback has run; if none comes, value_or yields an error Answer so the checks fail instead of
  // throwing.
  auto call = [&](Json args) {
    std::optional<Answer> got;
    g_main_context_acquire(nullptr);
    d.dispatch({"quicklook", std::move(args), false, "main"}, [&](Answer a) { got = std::move(a); });
    test::pump_until([&] { return got.has_value(); });
    g_main_context_release(nullptr);
    return got.value_or(Answer::error("no answer"));
  };
  std::string book = work / "Guide.EPUB";
  make_book(book, {{"META-INF/container.xml", kContainer},
                   {"OEBPS/content.opf", opf("G", R"(<item id="a" href="a.xhtml"/>)", R"(<itemref idref="a"/>)")},
                   {"OEBPS/a.xhtml", chapter("<h1>A</h1>")}});
  Answer a = call({{"protocol", "local"}, {"conn", 7}, {"label", "local"}, {"path", book}});
  ASSERT_EQ(a.kind, Answer::Kind::Json) << a.text;
  std::string url = Json::parse(a.text).get<std::string>();
  ASSERT_EQ(url.rfind("qlpreview://localhost/", 0), 0u);
  ASSERT_EQ(url.substr(url.size() - 13), "/Lecture.html");
  Response r = serve(url.substr(std::string("qlpreview://localhost").size()));
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(">A</a>"), std::string::npos);

  // A .docx is refused with kRefus even with a null conn, and an SFTP request for a connection
  // this test never opened answers "Emplacement inconnu".
  Answer refused = call({{"protocol", "local"}, {"conn", nullptr}, {"label", "local"}, {"path", work / "notes.docx"}});
  EXPECT_EQ(refused.text, kRefus);
  Answer where = call({{"protocol", "SFTP"}, {"conn", 1}, {"label", "x"}, {"path", book}});
  EXPECT_EQ(where.text, "Emplacement inconnu");
}
