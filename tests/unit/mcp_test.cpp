// The MCP server's pieces without a network: the catalogue, the path
// confinement, the JSON-RPC answers, the token check, the launch session's
// files, and the eight tools on a local folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "fs/fs.hpp"
#include "mcp/server.hpp"
#include "mcp/session.hpp"
#include "mcp/tools.hpp"
#include "support.hpp"

using namespace velmor;
using mcp::SortedJson;
using velmor::test::TempDir;

namespace {

// Allocated with new during static initialisation and never deleted, so the object lives until the
// process ends and is never destroyed between tests.
test::PrivateHome* g_home = new test::PrivateHome;

// Masks with 07777 so the result holds only the permission bits, including setuid, setgid and
// sticky, and never the file type. A failed stat records a nonfatal failure naming the path and
// returns 0 from the zeroed struct.
mode_t mode_of(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Returns the exception's message, or an empty string when f returns normally, so an empty result
// means nothing was refused. Only std::exception and its subclasses are caught; anything else
// propagates.
std::string refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace

// The catalogue exactly as an assistant receives it.
TEST(Catalogue, Golden) {
  // The golden file is read from the source tree, and its trailing newlines are stripped because
  // the compact dump() ends without one.
  std::string want = test::read_file(std::string(VELMOR_SOURCE_DIR) + "/tests/unit/mcp_catalogue.json");
  while (!want.empty() && want.back() == '\n') want.pop_back();
  EXPECT_EQ(mcp::tools().dump(), want);
}

TEST(Paths, Resolve) {
  // A want starting with '!' means resolve must throw. Messages containing "Refusé" are compared
  // whole; any other '!' entry is matched as a substring of the message.
  struct Case {
    std::string root, asked, want;  // want "!" + message part: refused
  };
  // The results are compared as normalised paths, never as text. "../site/x" leaves the root and
  // comes back, so it is accepted, while "/srv/sitex" shares the prefix but is refused, so the
  // check works on whole components. An empty root acts as "/". A relative root, or one with "//",
  // is never matched. NUL strings carry an explicit length because a plain literal would stop at
  // the NUL.
  const std::vector<Case> cases = {
      {"/srv/site/", "", "/srv/site"},
      {"/srv/site/", ".", "/srv/site"},
      {"/srv/site/", "./", "/srv/site"},
      {"/srv/site/", "a/..", "/srv/site"},
      {"/srv/site/", "a//b/./c", "/srv/site/a/b/c"},
      {"/srv/site/", "/srv/site/x", "/srv/site/x"},
      {"/srv/site/", "../site/x", "/srv/site/x"},
      {"/srv/site/", "../other", "!Refusé : /srv/other est hors du dossier du client (/srv/site)."},
      {"/srv/site/", "/srv/sitex", "!Refusé : /srv/sitex est hors du dossier du client (/srv/site)."},
      {"/srv/site", "../../../../etc", "!Refusé : /etc est hors du dossier du client (/srv/site)."},
      {"/srv/site", "/etc/passwd", "!Refusé : /etc/passwd est hors du dossier du client (/srv/site)."},
      {"/srv/site", std::string("..\0x", 4), "!caractère NUL"},
      {"/srv/site", std::string("a\0/../../etc", 12), "!caractère NUL"},
      {"/srv/site", "a\r\nDELE x", "!retour chariot"},
      {"/srv/site", "a\nb", "!saut de ligne"},
      {"/", "/etc/passwd", "/etc/passwd"},
      {"/", "srv/x", "/srv/x"},
      {"", "../x", "/x"},
      {"srv/site", "a", "!Refusé : /srv/site/a est hors du dossier du client (srv/site)."},
      {"/srv//site", "a", "!Refusé : /srv/site/a est hors du dossier du client (/srv//site)."},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = mcp::resolve(c.root, c.asked);
    } catch (const Error& e) {
      got = std::string("!") + e.what();
    }
    // Every want is non-empty, so want[0] is always readable. The substring branch serves the NUL
    // and line-break cases, whose full messages are not pinned.
    if (c.want[0] == '!' && c.want.find("Refusé") == std::string::npos)
      EXPECT_NE(got.find(c.want.substr(1)), std::string::npos) << c.root << " + " << c.asked << " → " << got;
    else EXPECT_EQ(got, c.want) << c.root << " + " << c.asked;
  }
  // In these three checks a trailing slash on the root is ignored, the root itself maps to ".",
  // and under "/" the result loses its leading slash.
  EXPECT_EQ(mcp::relative("/srv/site/", "/srv/site/a/b.txt"), "a/b.txt");
  EXPECT_EQ(mcp::relative("/srv/site/", "/srv/site"), ".");
  EXPECT_EQ(mcp::relative("/", "/srv/site/a/b.txt"), "srv/site/a/b.txt");
}

// The token is pinned as 48 lowercase hex characters, and two calls in a row must differ.
TEST(Token, FreshAndHex) {
  std::string a = mcp::new_token(), b = mcp::new_token();
  EXPECT_EQ(a.size(), 48u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(Token, Authorize) {
  // Null backends are enough because authorize only looks up registered sessions.
  mcp::Mcp m(nullptr, nullptr);
  std::string tok = mcp::new_token();
  m.add_session(tok, {"/srv", "site", place::Target::sftp(3)});
  std::string upper = tok;
  for (auto& ch : upper) ch = char(toupper(ch));
  struct Case {
    std::optional<std::string> header;
    bool ok;
  };
  // These cases pin the header rules. The exact "Bearer " prefix may appear more than once, but a
  // lowercase scheme or a doubled space is refused. The token must also match in full length and
  // in case.
  const std::vector<Case> cases = {
      {"Bearer " + tok, true},
      {tok, true},
      {"Bearer Bearer " + tok, true},
      {"bearer " + tok, false},
      {"Bearer  " + tok, false},
      {"Bearer " + tok.substr(0, 47), false},
      {"Bearer " + tok + "0", false},
      {"Bearer " + upper, upper == tok},
      {"Bearer " + std::string(48, '0'), false},
      {std::nullopt, false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto s = mcp::authorize(m, c.header);
    EXPECT_EQ(bool(s), c.ok) << (c.header ? *c.header : "(none)");
    if (s) {
      // The session returned is the one registered under the token.
      EXPECT_EQ(s->root, "/srv");
    }
  }
}

struct Rpc : ::testing::Test {
  test::TestApp t;
  // The session targets sftp(77), and no connection to it is ever opened here. Tool calls that
  // need the server therefore end in "Connexion fermée".
  mcp::Mcp m{std::make_shared<sftp::Sftps>(), std::make_shared<ftp::Ftps>()};
  mcp::Session s{"/srv/site", "Mon site", place::Target::sftp(77)};
  // Each request goes through answer with this fixture's app, server and session.
  mcp::Reply ask(const std::string& body) { return mcp::answer(t.app, m, s, body); }
};

TEST_F(Rpc, Answers) {
  struct Case {
    std::string body;
    int status;
    std::string want;  // exact body, or a part of it after '~'
  };
  // Holds 5000 nested arrays, which must be rejected with status 400 rather than answered.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  // Keys come out sorted, so the exact bodies are alphabetical. These cases pin several rules. The
  // id is echoed whether it is a number, a string or null, and a missing method is reported as an
  // empty name. initialize echoes "2024-11-05" but falls back to "2025-06-18" when the version is
  // not a string or is absent. An unknown or miscased tool is a tool result with isError, not a
  // JSON-RPC error. Messages without an id, and batches, get 202 with an empty body. Bad JSON,
  // empty input or the byte 0xff get 400.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", 200, R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":null,"method":"ping"})", 200, R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":"x-1","method":"nope"})", 200,
       R"({"error":{"code":-32601,"message":"Méthode inconnue : nope"},"id":"x-1","jsonrpc":"2.0"})"},
      {R"({"id":2})", 200, R"({"error":{"code":-32601,"message":"Méthode inconnue : "},"id":2,"jsonrpc":"2.0"})"},
      {R"({"id":3,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})", 200,
       R"({"id":3,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},"instructions":"Les fichiers de « Mon site » sont sur un serveur distant, dans /srv/site. Ils ne sont pas sur le disque local : utilise uniquement les outils de ce serveur MCP. Les chemins sont relatifs à ce dossier. Pour un fichier existant, préfère `modifier` (remplacement exact) à `ecrire`.","protocolVersion":"2024-11-05","serverInfo":{"name":"velmor","version":"1.1.3"}}})"},
      {R"({"id":4,"method":"initialize","params":{"protocolVersion":7}})", 200, R"(~"protocolVersion":"2025-06-18")"},
      {R"({"id":5,"method":"initialize"})", 200, R"(~"protocolVersion":"2025-06-18")"},
      {R"({"id":6,"method":"tools/list"})", 200, R"(~{"id":6,"jsonrpc":"2.0","result":{"tools":[{"description")"},
      {R"({"id":7,"method":"tools/call"})", 200,
       R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":"Outil inconnu : ","type":"text"}],"isError":true}})"},
      {R"({"id":8,"method":"tools/call","params":{"name":"Lister"}})", 200, R"(~"Outil inconnu : Lister")"},
      {R"({"id":9,"method":"tools/call","params":{"name":"lister","arguments":{"chemin":"../x"}}})", 200,
       R"(~"Refusé : /srv/x est hors du dossier du client (/srv/site).","type":"text"}],"isError":true)"},
      {R"({"id":10,"method":"tools/call","params":{"name":"lister"}})", 200, R"(~"Connexion fermée")"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
      {R"({"method":"tools/call","params":{"name":"supprimer","arguments":{"chemin":"x"}}})", 202, ""},
      {R"([{"id":1,"method":"ping"}])", 202, ""},
      {"not json", 400, ""},
      {"", 400, ""},
      {"{\"id\":1,\"method\":\"ping\",\"x\":\"\xff\"}", 400, ""},
      {deep, 400, ""},
  };
  for (const auto& c : cases) {
    auto r = ask(c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 80);
    // A want starting with '~' is searched for in the body. Anything else, the empty string
    // included, must equal the body exactly.
    if (!c.want.empty() && c.want[0] == '~') EXPECT_NE(r.body.find(c.want.substr(1)), std::string::npos) << r.body;
    else EXPECT_EQ(r.body, c.want);
  }
}

// Spaces and slashes become underscores, and letters outside ASCII stay. Dots stay inside a name,
// but a name made only of "." or ".." is rewritten, so the folder can never be the current or
// parent one.
TEST(Launch, FolderNames) {
  EXPECT_EQ(mcp::folder_name("Mon site / prod"), "Mon_site___prod");
  EXPECT_EQ(mcp::folder_name("café-2.0"), "café-2.0");
  EXPECT_EQ(mcp::folder_name("../../etc"), ".._.._etc");
  EXPECT_EQ(mcp::folder_name(".."), "__");
  EXPECT_EQ(mcp::folder_name("."), "_");
  EXPECT_EQ(mcp::folder_name(""), "");
}

TEST(Launch, PrivateFileIsOwnerOnlyBeforeWriting) {
  TempDir d;
  // A zero umask makes the observed modes show exactly what write_private asks for, not what the
  // process mask removes.
  mode_t old = umask(0);
  std::string fresh = d / "fresh.json";
  mcp::write_private(fresh, "secret");
  EXPECT_EQ(mode_of(fresh), 0600u);
  std::string existing = d / "old.json";
  // The old content is longer than "new" and the mode is 0644. The later checks therefore prove
  // both that the file is truncated and that its mode is tightened.
  test::write_file(existing, "a much longer old content");
  chmod(existing.c_str(), 0644);
  // The moment the new bytes land, the file must already be owner-only.
  mcp::write_private(existing, "new");
  umask(old);
  EXPECT_EQ(mode_of(existing), 0600u);
  EXPECT_EQ(test::read_file(existing), "new");
  // A link planted in its place is not followed.
  std::string link = d / "link.json";
  // The link points at fresh. Writing through it must throw and leave fresh's "secret" untouched.
  symlink(fresh.c_str(), link.c_str());
  EXPECT_FALSE(refusal([&] { mcp::write_private(link, "x"); }).empty());
  EXPECT_EQ(test::read_file(fresh), "secret");
}

TEST(Launch, ClaudeAndOpencode) {
  mcp::Mcp m(nullptr, nullptr);
  // This port appears in the URL written into mcp.json.
  m.port = 4321;
  mode_t old = umask(0);
  // The values are, in order: assistant family, protocol, id, root, client name and host.
  // place::id later gives "sftp:5", and the host appears in the brief.
  auto l = mcp::mcp_session(m, {"claude", "sftp", 5, "/var/www/", "Mon site / prod", "example.org"});
  umask(old);
  // The folder lives under XDG_CACHE_HOME and is named by folder_name, so "Mon site / prod"
  // becomes "Mon_site___prod".
  std::string dir = std::string(getenv("XDG_CACHE_HOME")) + "/ch.tolvrik.velmor/assistants/Mon_site___prod";
  EXPECT_EQ(l.cwd, dir);
  // There are six arguments: the config flag and its path, the tools flag, then three tool names.
  // Only the last name, chercher, is checked.
  ASSERT_EQ(l.args.size(), 6u);
  EXPECT_EQ(l.args[0], "--mcp-config");
  EXPECT_EQ(l.args[1], dir + "/mcp.json");
  EXPECT_EQ(l.args[2], "--allowedTools");
  EXPECT_EQ(l.args[5], "mcp__distant__chercher");
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir + "/mcp.json"), 0600u);
  // With the mask at 0, 0666 shows that the brief is written with ordinary permissions. Only the
  // folder and the token-bearing config are forced to owner-only.
  EXPECT_EQ(mode_of(dir + "/CLAUDE.md"), 0666u);  // the mask was 0
  ASSERT_EQ(m.sessions.size(), 1u);
  // The token is not known in advance, so it is read back from the single registered session. The
  // root is kept verbatim, trailing slash included.
  const auto& [token, session] = *m.sessions.begin();
  EXPECT_EQ(session.root, "/var/www/");
  EXPECT_EQ(session.name, "Mon site / prod");
  EXPECT_EQ(place::id(session.target), "sftp:5");
  // The config is pretty-printed with a two-space indent and sorted keys. It carries the bearer
  // token and a loopback URL built from m.port.
  EXPECT_EQ(test::read_file(dir + "/mcp.json"),
            "{\n  \"mcpServers\": {\n    \"distant\": {\n      \"headers\": {\n        \"Authorization\": \"Bearer " +
                token +
                "\"\n      },\n      \"type\": \"http\",\n      \"url\": \"http://127.0.0.1:4321/mcp\"\n    }\n  }\n}");
  std::string brief = test::read_file(dir + "/CLAUDE.md");
  // The Claude and AGENTS briefs carry identical text.
  EXPECT_EQ(brief, test::read_file(dir + "/AGENTS.md"));
  EXPECT_EQ(brief,
            "# Client : Mon site / prod\n\nLes fichiers de ce client sont sur le serveur **example.org** (SFTP), dans "
            "`/var/www/`.\nCe dossier local est vide : ne cherche pas les fichiers ici.\n\n- Utilise uniquement les "
            "outils du serveur MCP **distant** : `lister`, `lire`, `chercher`, `modifier`,\n`ecrire`, "
            "`creer_dossier`, `renommer`, `supprimer`. Les chemins sont relatifs à `/var/www/`.\n- Pour un fichier "
            "existant, préfère `modifier` (remplacement exact) à `ecrire`.\n- Les modifications partent directement "
            "sur le serveur, souvent en production : prudence,\net annonce ce que tu vas changer avant de le faire.\n");

  // A second launch, other family, over a configuration someone opened up.
  chmod(dir.c_str(), 0755);
  // The folder was reopened to 0755 and a world-readable opencode.json is put in place. The
  // relaunch must tighten both back to owner-only.
  test::write_file(dir + "/opencode.json", "{}");
  chmod((dir + "/opencode.json").c_str(), 0644);
  auto o = mcp::mcp_session(m, {"opencode", "ftp", 9, "/", "Mon site / prod", "h"});
  EXPECT_TRUE(o.args.empty());
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir + "/opencode.json"), 0600u);
  auto conf = SortedJson::parse(test::read_file(dir + "/opencode.json"));
  EXPECT_EQ(conf["mcp"]["distant"]["type"], "remote");
  EXPECT_EQ(conf["mcp"]["distant"]["enabled"], true);
  // The read-only tools lister, lire and chercher are allowed outright, and every other distant
  // tool needs the user's approval.
  EXPECT_EQ(conf["permission"].dump(),
            R"({"distant_*":"ask","distant_chercher":"allow","distant_lire":"allow","distant_lister":"allow"})");
  // Launches add sessions without removing earlier ones.
  EXPECT_EQ(m.sessions.size(), 2u);  // the first token stays valid
  // The shared brief is rewritten for the new launch, which now names FTP.
  EXPECT_NE(test::read_file(dir + "/CLAUDE.md").find("(FTP)"), std::string::npos);

  // A protocol outside the known ones, here "local", is refused. An empty assistant family gets
  // the settings message, and neither failure registers a session.
  EXPECT_EQ(refusal([&] { mcp::mcp_session(m, {"x", "local", 1, "/", "a", "h"}); }), "Protocole inconnu");
  EXPECT_EQ(refusal([&] {
              mcp::mcp_session(m, {"", "sftp", 1, "/", "a", "h"});
            }),
            "cet assistant ne sait pas se brancher sur un client (réglage « Branchement » des assistants).");
  EXPECT_EQ(m.sessions.size(), 2u);
}

// The tools' own logic, on a local folder (the per-target operations give the
// same answers on every target; the SFTP and FTP runs are in mcp_ssh_test).
struct Tools : ::testing::Test {
  test::TestApp t;
  TempDir dir;
  mcp::Mcp m{std::make_shared<sftp::Sftps>(), std::make_shared<ftp::Ftps>()};
  mcp::Session s;
  // The root is the temporary folder with a trailing slash, on the local target, so the tools run
  // without any network.
  void SetUp() override { s = {dir.path() + "/", "local", place::Target::local()}; }
  // A "!" prefix marks a failed call, so each expectation pins both the outcome and the text.
  std::string run(const std::string& tool, SortedJson args) {
    auto o = mcp::call(t.app, m, s, tool, args);
    return (o.ok ? "" : "!") + o.text;
  }
};

TEST_F(Tools, Lire) {
  std::string many;
  for (int i = 1; i <= 2500; ++i) many += "l" + std::to_string(i) + "\n";
  test::write_file(dir / "many.txt", many);
  test::write_file(dir / "ab.txt", "a\nb\n");
  test::write_file(dir / "crlf.txt", "a\r\nb\rc\r\n");
  test::write_file(dir / "empty.txt", "");
  test::write_file(dir / "tail.txt", "x\ny");
  // This trailer follows the numbered lines whenever more lines remain after the window shown.
  const std::string cont2500 = "… (2500 lignes au total ; lire la suite avec « debut »)";
  struct Case {
    SortedJson args;
    std::string want;
  };
  // Line numbers are right-aligned to six columns and followed by a tab. debut 0 acts as 1, and a
  // start past the end gives "(fichier vide)". nombre 0 yields only the trailer. A string debut, a
  // negative nombre or the float 1.0 are ignored, and UINT64_MAX does not overflow. Only "\r\n"
  // ends a line, so a lone "\r" stays in the text.
  const std::vector<Case> cases = {
      {{{"chemin", "ab.txt"}}, "     1\ta\n     2\tb"},
      {{{"chemin", "ab.txt"}, {"debut", 0}}, "     1\ta\n     2\tb"},
      {{{"chemin", "ab.txt"}, {"debut", 3}}, "(fichier vide)"},
      {{{"chemin", "ab.txt"}, {"nombre", 0}}, "… (2 lignes au total ; lire la suite avec « debut »)"},
      {{{"chemin", "ab.txt"}, {"debut", "2"}, {"nombre", -1}}, "     1\ta\n     2\tb"},
      {{{"chemin", "ab.txt"}, {"nombre", 1.0}}, "     1\ta\n     2\tb"},
      {{{"chemin", "ab.txt"}, {"debut", 2}, {"nombre", UINT64_MAX}}, "     2\tb"},
      {{{"chemin", "crlf.txt"}}, "     1\ta\n     2\tb\rc"},
      {{{"chemin", "tail.txt"}}, "     1\tx\n     2\ty"},
      {{{"chemin", "empty.txt"}}, "(fichier vide)"},
      {{{"chemin", "many.txt"}, {"debut", 2001}}, "  2001\tl2001"},  // first line only, checked below
      {{{"chemin", "many.txt"}, {"debut", 1999}, {"nombre", 2}}, "  1999\tl1999\n  2000\tl2000\n" + cont2500},
      {{{"chemin", "missing.txt"}}, "!"},
      {{{"chemin", "/etc/passwd"}}, "!Refusé : /etc/passwd est hors du dossier du client (" + dir.path() + ")."},
  };
  for (const auto& c : cases) {
    std::string got = run("lire", c.args);
    if (c.want == "!") EXPECT_EQ(got[0], '!') << got;
    else if (c.args.contains("debut") && c.args["debut"] == 2001) {
      EXPECT_EQ(got.substr(0, c.want.size()), c.want);
      EXPECT_EQ(got.find("lignes au total"), std::string::npos);
    } else EXPECT_EQ(got, c.want) << c.args.dump();
  }
  // With no arguments the window holds the first 2000 lines and ends with the trailer.
  std::string first = run("lire", {{"chemin", "many.txt"}});
  EXPECT_EQ(first.substr(first.rfind('\n') + 1), cont2500);
  EXPECT_NE(first.find("  2000\tl2000\n"), std::string::npos);
  EXPECT_EQ(first.find("l2001"), std::string::npos);

  std::string big;
  for (int i = 1; i <= 1000000; ++i) big += "\n";
  test::write_file(dir / "big.txt", big);
  EXPECT_EQ(run("lire", {{"chemin", "big.txt"}, {"debut", 1000000}}), "1000000\t");
}

TEST_F(Tools, ListerEtChanger) {
  EXPECT_EQ(run("lister", SortedJson::object()), "(dossier vide)");
  EXPECT_EQ(run("creer_dossier", {{"chemin", "docs"}}), "Dossier docs créé.");
  EXPECT_EQ(run("ecrire", {{"chemin", "a.txt"}, {"contenu", "aaa x x x"}}), "a.txt écrit.");
  // A null chemin lists the root. Here the folder, marked with a slash, precedes the file even
  // though "a" sorts before "d".
  EXPECT_EQ(run("lister", {{"chemin", nullptr}}), "docs/\na.txt");
  // "aaa" holds "aa" only once without overlap, so one replacement turns "aaa x x x" into "Ba x x
  // x".
  EXPECT_EQ(run("modifier", {{"chemin", "a.txt"}, {"ancien", "aa"}, {"nouveau", "B"}}),
            "a.txt modifié (1 remplacement).");
  EXPECT_EQ(test::read_file(dir / "a.txt"), "Ba x x x");
  EXPECT_EQ(run("modifier", {{"chemin", "a.txt"}, {"ancien", "x"}, {"nouveau", "y"}}),
            "!Passage présent 3 fois : en donner plus de contexte, ou « tous » = vrai.");
  // The string "true" is not taken as a boolean, so the call is refused exactly as without tous.
  EXPECT_EQ(run("modifier", {{"chemin", "a.txt"}, {"ancien", "x"}, {"nouveau", "y"}, {"tous", "true"}}),
            "!Passage présent 3 fois : en donner plus de contexte, ou « tous » = vrai.");
  EXPECT_EQ(run("modifier", {{"chemin", "a.txt"}, {"ancien", "x"}, {"nouveau", "y"}, {"tous", true}}),
            "a.txt modifié (3 remplacements).");
  EXPECT_EQ(run("modifier", {{"chemin", "a.txt"}, {"ancien", "Ba"}, {"nouveau", ""}, {"tous", true}}),
            "a.txt modifié (1 remplacement).");
  EXPECT_EQ(test::read_file(dir / "a.txt"), " y y y");
  // In " y y y" the text "y " occurs at offsets 1 and 3, which makes two replacements.
  EXPECT_EQ(run("modifier", {{"chemin", "a.txt"}, {"ancien", "y "}, {"nouveau", "z"}, {"tous", true}}),
            "a.txt modifié (2 remplacements).");
  EXPECT_EQ(run("modifier", {{"chemin", "a.txt"}, {"ancien", "y\n"}, {"nouveau", "z"}}),
            "!Passage introuvable : il doit correspondre exactement (espaces et retours compris).");
  // A missing nouveau is reported before an empty ancien is checked.
  EXPECT_EQ(run("modifier", {{"chemin", "a.txt"}, {"ancien", ""}}), "!Paramètre « nouveau » manquant");
  EXPECT_EQ(run("modifier", {{"chemin", "a.txt"}, {"ancien", ""}, {"nouveau", "q"}}), "!« ancien » est vide.");
  EXPECT_EQ(run("chercher", {{"motif", ""}}), "Aucun résultat.");
  // An array instead of an object counts as missing every parameter.
  EXPECT_EQ(run("chercher", SortedJson::array()), "!Paramètre « motif » manquant");
  EXPECT_EQ(run("renommer", {{"de", "a.txt"}, {"vers", "docs/b.txt"}}), "a.txt \u2192 docs/b.txt");
  EXPECT_EQ(run("renommer", {{"de", "docs/b.txt"}}).substr(0, 1), "!");
  EXPECT_TRUE(std::ifstream(dir / "docs/b.txt").good());
  // Every spelling of the root itself is refused, absolute or relative, with or without a slash.
  for (std::string root : std::vector<std::string>{"", ".", "./", dir.path(), dir.path() + "/"})
    EXPECT_EQ(run("supprimer", {{"chemin", root}}), "!Refusé : supprimer le dossier du client lui-même.") << root;
  // docs still holds b.txt, so the removal covers a non-empty folder.
  EXPECT_EQ(run("supprimer", {{"chemin", "docs"}}), "docs supprimé.");
  EXPECT_EQ(run("lister", SortedJson::object()), "(dossier vide)");

  std::vector<std::string> notices;
  for (auto& [name, payload] : t.events.take()) {
    EXPECT_EQ(name, "kel-changed");
    EXPECT_EQ(payload["backend"], "local");
    notices.push_back(payload["path"].get<std::string>().substr(dir.path().size()));
  }
  // Only the calls that succeed notify, each with an absolute path. The events are mkdir, ecrire,
  // four modifier calls, renommer (source then destination) and the final removal, nine in all.
  EXPECT_EQ(notices, (std::vector<std::string>{"/docs", "/a.txt", "/a.txt", "/a.txt", "/a.txt", "/a.txt", "/a.txt",
                                               "/docs/b.txt", "/docs"}));
}

TEST_F(Tools, ModifierSeesAChangeMadeMeanwhile) {
  test::write_file(dir / "f.txt", "un deux");
  // The hook runs before each read of f.txt. It replaces the content and moves the mtime, so the
  // file differs from what the tool first saw.
  fs::testing::set_before_read([&](const std::string& p) {
    if (p == dir / "f.txt") {
      test::write_file(p, "autre chose, deux");
      // The access time is set to now and the modification time to five seconds ahead, so the
      // change shows even within the same second.
      struct timespec ts[2] = {{0, UTIME_NOW}, {time(nullptr) + 5, 0}};
      utimensat(AT_FDCWD, p.c_str(), ts, 0);
    }
  });
  std::string got = run("modifier", {{"chemin", "f.txt"}, {"ancien", "deux"}, {"nouveau", "trois"}});
  // The hook is cleared before the assertions, so later tests read files normally.
  fs::testing::set_before_read(nullptr);
  // On a conflict the file keeps the other writer's content and no change event is sent.
  EXPECT_EQ(got, "!CONFLIT");
  EXPECT_EQ(test::read_file(dir / "f.txt"), "autre chose, deux");
  EXPECT_TRUE(t.events.take().empty());
}

TEST_F(Tools, EcrireKeepsLatin1) {
  // 0xE9 alone is not valid UTF-8. The file is Latin-1, so ecrire stores "thé" back in that
  // encoding as the single byte 0xE9.
  test::write_file(dir / "l.txt", "caf\xe9");
  EXPECT_EQ(run("ecrire", {{"chemin", "l.txt"}, {"contenu", "thé"}}), "l.txt écrit.");
  EXPECT_EQ(test::read_file(dir / "l.txt"), "th\xe9");
  // "€" has no Latin-1 byte, so the edit is refused and the file is left as it was.
  EXPECT_EQ(run("modifier", {{"chemin", "l.txt"}, {"ancien", "th"}, {"nouveau", "€"}}).substr(0, 1), "!");
  EXPECT_EQ(test::read_file(dir / "l.txt"), "th\xe9");
  // A file holding a NUL receives the UTF-8 bytes of "é" unchanged.
  test::write_file(dir / "bin.dat", std::string("a\0b", 3));
  EXPECT_EQ(run("ecrire", {{"chemin", "bin.dat"}, {"contenu", "é"}}), "bin.dat écrit.");
  EXPECT_EQ(test::read_file(dir / "bin.dat"), "é");
}

TEST_F(Tools, ChercherThroughTheSearch) {
  // The SFTP session needs no connection because m.search is replaced just below.
  s = {"/srv/site/", "site", place::Target::sftp(4)};
  std::string seen;
  size_t hits = 2;
  m.search = [&](const place::Places&, const place::Target& tg, const std::string& root, const std::string& pattern,
                 bool regex, size_t limit) {
    seen =
        place::id(tg) + " " + root + " " + pattern + " " + (regex ? "regex" : "literal") + " " + std::to_string(limit);
    std::vector<search::Hit> out;
    for (size_t i = 0; i < hits; ++i) out.push_back({root + "/x.php", uint32_t(12 + i), "echo $a;"});
    return out;
  };
  // The string "true" leaves the search literal. The sub-path is joined to the root without a
  // trailing slash, the limit passed is 300, and the hits are shown relative to the root as
  // path:line:text.
  EXPECT_EQ(run("chercher", {{"motif", "echo"}, {"chemin", "sub"}, {"regex", "true"}}),
            "sub/x.php:12:echo $a;\nsub/x.php:13:echo $a;");
  EXPECT_EQ(seen, "sftp:4 /srv/site/sub echo literal 300");
  run("chercher", {{"motif", "e.*o"}, {"regex", true}});
  // Without chemin the root passed loses its trailing slash: "/srv/site/" becomes "/srv/site".
  EXPECT_EQ(seen, "sftp:4 /srv/site e.*o regex 300");
  hits = 0;
  EXPECT_EQ(run("chercher", {{"motif", "rien"}}), "Aucun résultat.");
  hits = 300;
  std::string many = run("chercher", {{"motif", "echo"}});
  // At the 300-result limit a trailer line asks for a narrower pattern or path.
  EXPECT_EQ(many.substr(many.rfind('\n') + 1), "… (300 résultats affichés au maximum : affiner le motif ou le chemin)");
  m.search = [](auto&&...) -> std::vector<search::Hit> { throw Error("Expression régulière invalide : ("); };
  // An Error raised by the search becomes a failed call carrying its message.
  EXPECT_EQ(run("chercher", {{"motif", "("}, {"regex", true}}), "!Expression régulière invalide : (");
  // An escaping path is refused before the search is ever called.
  EXPECT_EQ(run("chercher", {{"motif", "x"}, {"chemin", "../../etc"}}),
            "!Refusé : /etc est hors du dossier du client (/srv/site).");
}
