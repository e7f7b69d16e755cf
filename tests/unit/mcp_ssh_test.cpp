// The MCP server on loopback with a real MCP client (the SDK, under node)
// against a private sshd and an FTPS server, and raw HTTP for what a client
// library would never send: missing or wrong tokens, oversize bodies.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "fs/fs.hpp"
#include "ftp/conn.hpp"
#include "ftp_servers.hpp"
#include "mcp/server.hpp"
#include "mcp/session.hpp"
#include "pty/pty.hpp"
#include "sftp/wrapper.hpp"
#include "sshd_server.hpp"
#include "support.hpp"

using namespace velmor;
using velmor::test::FtpServers;
using velmor::test::sh;
// Quotes each argument built into the shell commands below.
const auto& q = velmor::test::quote;

namespace {

// The account the private sshd accepts. SFTP places are handed to it so the server can reach their
// files.
const std::string kSshUser = "velmormcp";

// All fields are static and shared by every test in this file. SetUp builds one SFTP connection
// and one FTPS connection in a single mcp::Mcp state, and one MCP server over that state.
struct Env : ::testing::Environment {
  static inline FtpServers ftp;
  static inline test::SshdServer* ssh = nullptr;
  static inline test::TempDir* home = nullptr;
  static inline test::TestApp* t = nullptr;
  static inline std::shared_ptr<mcp::Mcp> state;
  static inline mcp::Server* server = nullptr;
  static inline uint32_t sftp_conn = 0, ftp_conn = 0;

  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    home = new test::TempDir;
    // HOME and the XDG directories point into a temporary folder, so the client list and the
    // session folders are written there.
    setenv("HOME", home->path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (*home / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (*home / "cache").c_str(), 1);
    unsetenv("SSH_AUTH_SOCK");
    ftp.start();
    ssh = new test::SshdServer;
    ssh->start(kSshUser, "Mcp-Test-Pass-7");
    // The profile "c1" written here is the one sftp::connect opens below.
    test::write_clients(*home / "config", Json::array({ssh->profile("c1", "Serveur")}));
    t = new test::TestApp;
    state = std::make_shared<mcp::Mcp>(std::make_shared<sftp::Sftps>(), std::make_shared<ftp::Ftps>());
    sftp_conn = sftp::connect(t->app, *state->sftps, "c1", std::nullopt).conn;
    ftp::Params p{"f",
                  "Serveur",
                  "127.0.0.1",
                  uint16_t(ftp.port(FtpServers::Py)),
                  FtpServers::kUser,
                  FtpServers::kPass,
                  ftp::TlsMode::SansVerif};
    ftp_conn = state->ftps->insert(std::make_shared<ftp::FtpConn>(p, ftp::open_stream(p)));
    server = new mcp::Server(t->app, state);
    // start() returns an error text on failure; throwing it stops the whole test run.
    if (auto e = server->start()) throw std::runtime_error(*e);
  }
  void TearDown() override {
    delete server;
    ftp.stop();
    ssh->stop();
  }
};
auto* const env = ::testing::AddGlobalTestEnvironment(new Env);

std::string url() { return "http://127.0.0.1:" + std::to_string(Env::server->port()) + "/mcp"; }

// A session on `root` of the SFTP or FTP server, as the launch session makes it.
std::string session(const std::string& protocol, const std::string& root) {
  // The launch session writes mcp.json into its folder. The token is the Authorization header with
  // its first 7 characters dropped, which is the length of "Bearer ".
  auto l = mcp::mcp_session(*Env::state, {"claude", protocol, protocol == "sftp" ? Env::sftp_conn : Env::ftp_conn, root,
                                          "site " + protocol, "127.0.0.1"});
  auto conf = Json::parse(test::read_file(l.cwd + "/mcp.json"));
  std::string auth = conf["mcpServers"]["distant"]["headers"]["Authorization"];
  EXPECT_EQ(conf["mcpServers"]["distant"]["url"], url());
  return auth.substr(7);
}

Json client(const std::string& token, const Json& calls, bool parallel = false) {
  std::string out;
  // Runs the Node client fixture with the URL, the token and the JSON array of calls, plus
  // "parallel" when the calls should run at once.
  int rc = sh("cd " + q(VELMOR_SOURCE_DIR) + " && node tests/fixtures/mcp-client.mjs " + q(url()) + " " + q(token) +
                  " " + q(calls.dump()) + (parallel ? " parallel" : ""),
              &out);
  EXPECT_EQ(rc, 0) << out;
  // Output that is not JSON records a failure and returns an empty object, so later checks fail
  // instead of throwing.
  try {
    return Json::parse(out);
  } catch (const std::exception&) {
    ADD_FAILURE() << out;
    return Json::object();
  }
}

// Sends raw bytes on a fresh connection and reads what comes back within the
// time given (the connection may stay open): one whole answer, or everything
// until the server closes the connection.
std::string talk(const std::string& bytes, int wait_ms = 3000, bool until_closed = false) {
  // Stops at the deadline, at end of stream, or once a whole answer is in. Without a
  // Content-Length it reads until the deadline or the close.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(Env::server->port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "connect failed";
  // A refused body may stop being read: the write may end early.
  (void)!write(fd, bytes.data(), bytes.size());
  std::string got;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (true) {
    int left =
        int(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
    pollfd p{fd, POLLIN, 0};
    // The remaining time is computed again each turn, so wait_ms bounds the whole read and not
    // each poll.
    if (left <= 0 || poll(&p, 1, left) <= 0) break;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, size_t(n));
    // one whole answer is enough
    size_t head = got.find("\r\n\r\n");
    if (head != std::string::npos && !until_closed) {
      // The header must come before the blank line. 16 is the length of "Content-Length: ", and
      // stoul stops at the "\r". For example, a blank line at offset 100 and a length of 17 stop
      // the read once 121 bytes are in.
      size_t cl = got.find("Content-Length: ");
      if (cl != std::string::npos && cl < head && got.size() >= head + 4 + std::stoul(got.substr(cl + 16))) break;
    }
  }
  close(fd);
  return got;
}

// auth is either empty or a whole header line ending in "\r\n". Content-Length always matches the
// body passed in.
std::string post(const std::string& auth, const std::string& body, const std::string& path = "/mcp") {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\n" + auth +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// For SFTP, disk and root are the same absolute path; for FTP, root is the folder's path under the
// FTP server's root.
struct Place {
  std::string protocol;
  std::string disk;  // the session's root on this machine
  std::string root;  // as the server names it
  std::function<void()> own;
};

// Each call uses a fresh numbered subfolder, so one test's files never meet another's.
std::vector<Place> places() {
  static int serial = 0;
  std::string sub = "mcp" + std::to_string(++serial);
  std::string sdisk = Env::home->path() + "/sftp-" + sub;
  std::string fdisk = Env::ftp.root(FtpServers::Py) + "/" + sub;
  // The home folder is opened to 755 so the SSH account can reach the SFTP place inside it.
  return {{"sftp", sdisk, sdisk,
           [sdisk] { sh("chmod 755 " + q(Env::home->path()) + " && chown -R " + kSshUser + " " + q(sdisk)); }},
          {"ftp", fdisk, "/" + sub, [] { Env::ftp.own(FtpServers::Py); }}};
}

}  // namespace

TEST(McpClient, EveryToolOnSftpAndFtp) {
  for (const auto& pl : places()) {
    SCOPED_TRACE(pl.protocol);
    // a.txt has three lines. The "-voisin" folder sits beside the root, outside it, and its file
    // must never be read.
    sh("mkdir -p " + q(pl.disk + "/docs") + " && printf 'un\\ndeux\\ntrois\\n' > " + q(pl.disk + "/a.txt") +
       " && mkdir -p " + q(pl.disk + "-voisin") + " && printf secret > " + q(pl.disk + "-voisin/s.txt"));
    pl.own();
    std::string token = session(pl.protocol, pl.root + "/");
    // Drops events left by earlier tests, so only this session's change notices are checked below.
    Env::t->events.take();
    // Each call is a [tool, arguments] pair run in order. State carries over: n.txt is written
    // into docs, renamed into vide, and then docs is removed.
    Json calls = Json::array({
        Json::array({"lister", Json::object()}),
        Json::array({"lire", {{"chemin", "a.txt"}, {"debut", 2}}}),
        Json::array({"modifier", {{"chemin", "a.txt"}, {"ancien", "deux"}, {"nouveau", "2"}}}),
        Json::array({"ecrire", {{"chemin", "docs/n.txt"}, {"contenu", "neuf"}}}),
        Json::array({"creer_dossier", {{"chemin", "vide"}}}),
        Json::array({"renommer", {{"de", "docs/n.txt"}, {"vers", "vide/n.txt"}}}),
        Json::array({"supprimer", {{"chemin", "docs"}}}),
        Json::array({"lister", {{"chemin", "vide"}}}),
        Json::array({"lire", {{"chemin", "../" + pl.disk.substr(pl.disk.rfind('/') + 1) + "-voisin/s.txt"}}}),
        Json::array({"lire", {{"chemin", std::string("..\0x", 4)}}}),
        Json::array({"lire", {{"chemin", "/etc/passwd"}}}),
        Json::array({"ecrire", {{"chemin", "x\r\nDELE a.txt"}, {"contenu", ""}}}),
        Json::array({"supprimer", {{"chemin", "."}}}),
        Json::array({"chercher", {{"motif", ""}}}),
        Json::array({"chercher", {{"motif", "neuf"}, {"chemin", "vide"}}}),
        Json::array({"chercher", {{"motif", "tr[o]is"}, {"regex", true}}}),
    });
    Json got = client(token, calls);
    EXPECT_EQ(got["server"]["name"], "velmor");
    EXPECT_NE(got["instructions"].get<std::string>().find("« site " + pl.protocol + " »"), std::string::npos);
    EXPECT_EQ(
        got["tools"],
        Json::parse(R"(["lister","lire","chercher","modifier","ecrire","creer_dossier","renommer","supprimer"])"));
    ASSERT_EQ(got["results"].size(), calls.size()) << got.dump();
    // Puts "!" before the text of an error result, so one string checks both the flag and the
    // message.
    auto text = [&](size_t i) {
      return (got["results"][i]["isError"].get<bool>() ? "!" : "") + got["results"][i]["text"].get<std::string>();
    };
    EXPECT_EQ(text(0), "docs/\na.txt");
    EXPECT_EQ(text(1), "     2\tdeux\n     3\ttrois");
    EXPECT_EQ(text(2), "a.txt modifié (1 remplacement).");
    EXPECT_EQ(text(3), "docs/n.txt écrit.");
    EXPECT_EQ(text(4), "Dossier vide créé.");
    EXPECT_EQ(text(5), "docs/n.txt → vide/n.txt");
    EXPECT_EQ(text(6), "docs supprimé.");
    EXPECT_EQ(text(7), "n.txt");
    // The refusal names the resolved path, outside the root, not the relative path that was asked
    // for.
    EXPECT_EQ(text(8).rfind("!Refusé : " + pl.root + "-voisin/s.txt est hors du dossier du client", 0), 0u) << text(8);
    EXPECT_EQ(text(9).rfind("!Refusé : un chemin ne peut contenir", 0), 0u) << text(9);
    EXPECT_EQ(text(10), "!Refusé : /etc/passwd est hors du dossier du client (" + pl.root + ").");
    EXPECT_EQ(text(11).rfind("!Refusé : un chemin ne peut contenir", 0), 0u) << text(11);
    EXPECT_EQ(text(12), "!Refusé : supprimer le dossier du client lui-même.");
    EXPECT_EQ(text(13), "Aucun résultat.");
    EXPECT_EQ(text(14), "vide/n.txt:1:neuf");
    EXPECT_EQ(text(15), "a.txt:3:trois");
    EXPECT_EQ(test::read_file(pl.disk + "/a.txt"), "un\n2\ntrois\n");
    EXPECT_EQ(test::read_file(pl.disk + "/vide/n.txt"), "neuf");
    EXPECT_EQ(test::read_file(pl.disk + "-voisin/s.txt"), "secret");
    EXPECT_NE(sh("test -e " + q(pl.disk + "/docs")), 0);

    std::vector<std::string> notices;
    std::string backend = pl.protocol + ":" + std::to_string(pl.protocol == "sftp" ? Env::sftp_conn : Env::ftp_conn);
    // Each change sends one "kel-changed" event naming the backend and the path. The rename sends
    // both names, which gives six notices for five changing calls.
    for (auto& [name, payload] : Env::t->events.take()) {
      if (name != "kel-changed") continue;
      EXPECT_EQ(payload["backend"], backend);
      notices.push_back(payload["path"].get<std::string>().substr(pl.root.size()));
    }
    EXPECT_EQ(notices,
              (std::vector<std::string>{"/a.txt", "/docs/n.txt", "/vide", "/docs/n.txt", "/vide/n.txt", "/docs"}));
  }
}

// The changing tools write as saves do: a file with a second name stays one
// file with its mode, and a read-only one is refused unchanged.
TEST(McpClient, ChangingToolsChangeOnlyTheBytes) {
  // Only the SFTP place is used. lie.txt gets a second name through a hard link, and ro.txt is
  // made read-only.
  const Place pl = places()[0];
  sh("mkdir -p " + q(pl.disk) + " && printf 'un\\n' > " + q(pl.disk + "/lie.txt") + " && ln " +
     q(pl.disk + "/lie.txt") + " " + q(pl.disk + "/autre-nom.txt") + " && printf 'fixe\\n' > " +
     q(pl.disk + "/ro.txt"));
  pl.own();
  sh("chmod 640 " + q(pl.disk + "/lie.txt") + " && chmod 444 " + q(pl.disk + "/ro.txt"));
  std::string token = session(pl.protocol, pl.root + "/");
  Json got = client(token, Json::array({
                               Json::array({"modifier", {{"chemin", "lie.txt"}, {"ancien", "un"}, {"nouveau", "1"}}}),
                               Json::array({"ecrire", {{"chemin", "ro.txt"}, {"contenu", "changé"}}}),
                           }));
  ASSERT_EQ(got["results"].size(), 2u) << got.dump();
  EXPECT_FALSE(got["results"][0]["isError"].get<bool>()) << got.dump();
  EXPECT_TRUE(got["results"][1]["isError"].get<bool>()) << got.dump();
  EXPECT_EQ(got["results"][1]["text"], "Permission refusée") << got.dump();
  // The change shows through the other name, and the link count and mode checked below are
  // unchanged, so the file was rewritten in place and not replaced.
  EXPECT_EQ(test::read_file(pl.disk + "/autre-nom.txt"), "1\n");
  struct stat st;
  ASSERT_EQ(::stat((pl.disk + "/lie.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The refused write leaves the read-only file's bytes as they were.
  EXPECT_EQ(test::read_file(pl.disk + "/ro.txt"), "fixe\n");
}

TEST(McpClient, ConcurrentCallsOnOneSession) {
  Place pl = places()[0];
  std::string script;
  for (int i = 0; i < 20; ++i)
    script += "printf 'fichier " + std::to_string(i) + "\\n' > " + q(pl.disk + "/f" + std::to_string(i)) + " && ";
  sh("mkdir -p " + q(pl.disk) + " && " + script + "true");
  pl.own();
  std::string token = session("sftp", pl.disk);
  Json calls = Json::array();
  for (int i = 0; i < 20; ++i) calls.push_back(Json::array({"lire", {{"chemin", "f" + std::to_string(i)}}}));
  // The twenty reads are sent at once on one session; each result must still match its own file.
  Json got = client(token, calls, true);
  ASSERT_EQ(got["results"].size(), 20u) << got.dump();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(got["results"][i]["text"], "     1\tfichier " + std::to_string(i));
}

TEST(McpClient, WrongTokenIsRefusedByTheClientLibraryToo) {
  // A well-formed token the server never issued: the fixture reports the HTTP status it got.
  Json got = client(std::string(48, 'a'), Json::array());
  EXPECT_EQ(got.value("code", 0), 401) << got.dump();
}

TEST(McpHttp, TokenFirstThenMethod) {
  std::string token = session("sftp", "/srv");
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  struct Case {
    std::string request;
    std::string status;
    std::string body;
  };
  // The token is checked before the method or the body: an unknown method without a token is
  // refused, and with one it is answered. The header name is matched in any case, but the scheme
  // only as "Bearer"; a bare token and the path "/" are also accepted. A message without an id
  // gets 202 and no body.
  const std::vector<Case> cases = {
      {post("", ping), "HTTP/1.1 401 Unauthorized", ""},
      {post("Authorization: Bearer " + std::string(48, '0') + "\r\n", ping), "HTTP/1.1 401 Unauthorized", ""},
      {post("Authorization: Bearer " + token.substr(0, 20) + "\r\n", ping), "HTTP/1.1 401 Unauthorized", ""},
      {post("Authorization: bearer " + token + "\r\n", ping), "HTTP/1.1 401 Unauthorized", ""},
      {"GET /mcp HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 401 Unauthorized", ""},
      {"GET /mcp HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n", "HTTP/1.1 405 Method Not Allowed",
       ""},
      {"DELETE /mcp HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n", "HTTP/1.1 200 OK", ""},
      {"BREW /mcp HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 401 Unauthorized", ""},
      {"BREW /mcp HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n", "HTTP/1.1 200 OK", ""},
      {"\x01\x02 garbage\r\n\r\n", "HTTP/1.1 401 Unauthorized", ""},
      {post("authorization: Bearer " + token + "\r\n", ping), "HTTP/1.1 200 OK",
       R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {post("Authorization: " + token + "\r\n", ping, "/"), "HTTP/1.1 200 OK",
       R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {post("Authorization: Bearer " + token + "\r\n", "{nope"), "HTTP/1.1 400 Bad Request", ""},
      {post("Authorization: Bearer " + token + "\r\n", R"({"method":"ping"})"), "HTTP/1.1 202 Accepted", ""},
  };
  for (const auto& c : cases) {
    std::string a = talk(c.request);
    EXPECT_EQ(status_line(a), c.status) << c.request.substr(0, 120);
    // Every answer, a refusal included, carries a JSON content type.
    EXPECT_NE(a.find("Content-Type: application/json\r\n"), std::string::npos) << a;
    EXPECT_EQ(a.substr(a.find("\r\n\r\n") + 4), c.body) << c.request.substr(0, 120);
  }
}

TEST(McpHttp, RefusedBeforeTheBodyIsRead) {
  std::string token = session("sftp", "/srv");
  // Headers announcing a large body, and no body at all: the answer comes anyway.
  auto headers = [](const std::string& auth, const std::string& extra) {
    // Announces a million-byte body that is never sent. An answer that arrives anyway shows the
    // server decided from the headers alone.
    return "POST /mcp HTTP/1.1\r\nHost: x\r\n" + auth + extra + "Content-Length: 1000000\r\n\r\n";
  };
  for (std::string expect : {"", "Expect: 100-continue\r\n"}) {
    SCOPED_TRACE(expect);
    std::string a = talk(headers("", expect), 2000);
    EXPECT_EQ(status_line(a), "HTTP/1.1 401 Unauthorized");
    // A refused request is never told to continue.
    EXPECT_EQ(a.find("100 Continue"), std::string::npos);
    a = talk(headers("Authorization: Bearer " + std::string(48, 'f') + "\r\n", expect), 2000);
    EXPECT_EQ(status_line(a), "HTTP/1.1 401 Unauthorized");
  }
  // With the token and Expect, the client is told to go on.
  std::string a = talk(headers("Authorization: Bearer " + token + "\r\n", "Expect: 100-continue\r\n"), 1000);
  // Only an accepted request with Expect gets the interim answer.
  EXPECT_EQ(status_line(a), "HTTP/1.1 100 Continue");
}

// Counts the status lines in everything received; the bodies here never contain "HTTP/1.1 ".
size_t answers(const std::string& got) {
  size_t n = 0;
  for (size_t at = got.find("HTTP/1.1 "); at != std::string::npos; at = got.find("HTTP/1.1 ", at + 1)) ++n;
  return n;
}

TEST(McpHttp, ConnectionKeptOnlyAfterAWholeBody) {
  std::string token = session("sftp", "/srv");
  std::string auth = "Authorization: Bearer " + token + "\r\n";
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // Accepted requests one after the other on one connection: each answered.
  std::string a = talk(post(auth, ping) + post(auth + "Connection: close\r\n", ping), 5000, true);
  // Two requests on one connection; the second asks to close, so the server ends the connection
  // and the read returns.
  EXPECT_EQ(answers(a), 2u) << a;
  EXPECT_EQ(status_line(a), "HTTP/1.1 200 OK");
  // A refused request whose body is a request with the token: the body is
  // never read as a request, and the connection ends with the refusal.
  for (const std::string& refused :
       {post("", post(auth, ping)), post("Authorization: Bearer " + std::string(48, '1') + "\r\n", post(auth, ping))}) {
    // The body of each refused request is a complete authorized request. A single answer shows the
    // body was never parsed as a second request.
    a = talk(refused, 5000, true);
    EXPECT_EQ(answers(a), 1u) << a;
    EXPECT_EQ(status_line(a), "HTTP/1.1 401 Unauthorized");
    EXPECT_NE(a.find("Connection: close\r\n"), std::string::npos) << a;
  }
  // Oversize: the same.
  a = talk("POST /mcp HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Length: " + std::to_string(mcp::kMaxBody + 1) +
               "\r\n\r\n" + post(auth, ping),
           5000, true);
  // A declared length over kMaxBody is refused the same way, and the authorized request sent after
  // it gets no answer.
  EXPECT_EQ(answers(a), 1u) << a;
  EXPECT_EQ(status_line(a), "HTTP/1.1 413 Payload Too Large");
}

TEST(McpHttp, OversizeBodies) {
  std::string token = session("sftp", "/srv");
  std::string auth = "Authorization: Bearer " + token + "\r\n";
  // Declared too large: refused at once, nothing read.
  std::string a = talk("POST /mcp HTTP/1.1\r\nHost: x\r\n" + auth +
                       "Content-Length: " + std::to_string(mcp::kMaxBody + 1) + "\r\n\r\n");
  EXPECT_EQ(status_line(a), "HTTP/1.1 413 Payload Too Large");
  // Chunked, no length announced: cut once it passes the cap.
  std::string chunk(1 << 20, ' ');
  // With chunked encoding there is no declared length, so the cap can only be enforced while
  // reading.
  std::string req = "POST /mcp HTTP/1.1\r\nHost: x\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\n";
  char size[32];
  snprintf(size, sizeof size, "%zx\r\n", chunk.size());
  // Adds 1 MiB chunks until the total passes kMaxBody, so the last chunk is the one that crosses
  // the cap.
  for (size_t sent = 0; sent <= mcp::kMaxBody; sent += chunk.size()) req += size + chunk + "\r\n";
  req += "0\r\n\r\n";
  // 64 MiB read (and below, parsed) on a loaded 2-core machine: a minute to
  // answer, not a speed.
  a = talk(req, 60000);
  EXPECT_EQ(status_line(a), "HTTP/1.1 413 Payload Too Large");
  // Just under the cap is served.
  std::string body = R"({"id":1,"method":"ping","pad":")" + std::string(mcp::kMaxBody - 100, 'x') + "\"}";
  // The body is kMaxBody minus 100 bytes of padding plus a short JSON frame, so it stays just
  // under the cap.
  a = talk(post(auth, body), 60000);
  EXPECT_EQ(status_line(a), "HTTP/1.1 200 OK");
}

// Each entry in /proc/self/task is one thread of this process.
size_t threads_now() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Another account opens thousands of connections and says nothing. The
// server must not give them threads or take the program's descriptors: with
// a desktop's limit of 1024 descriptors, the program's own file commands go
// on working, and an assistant holding a token is still served.
TEST(McpHttp, FloodOfSilentConnections) {
  // A forked child opens the connections and holds them, signals through one pipe when they are
  // open, and waits on another. The parent closes that pipe to release it.
  constexpr int kFlood = 3000;
  std::string token = session("sftp", "/srv");
  test::TempDir dir;
  test::write_file(dir / "a.txt", "a");
  Dispatcher d{Env::t->app};
  fs::register_commands(d);
  size_t threads_before = threads_now();

  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    close(done[1]);
    std::vector<int> socks;
    for (int i = 0; i < kFlood; ++i) {
      // Non-blocking connects let the child open all 3000 without waiting for the server to accept
      // any.
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (fd < 0) break;
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(Env::server->port());
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      (void)!connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socks.push_back(fd);
    }
    (void)!write(ready[1], "r", 1);
    char c;
    (void)!read(done[0], &c, 1);  // until the parent is done
    // _exit leaves the child without running the test framework's handlers or static destructors
    // in this forked copy.
    _exit(0);
  }
  close(ready[1]);
  close(done[0]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);

  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  rlimit desktop = saved;
  // The soft limit drops to at most 1024, and only in the parent, where the server's accepted
  // sockets count against it.
  desktop.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 1024);
  setrlimit(RLIMIT_NOFILE, &desktop);

  // The flood goes on for a while: the server churns through it meanwhile.
  size_t threads_most = 0;
  // Threads are sampled every 50 ms for three seconds while the server works through the flood.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < until) {
    threads_most = std::max(threads_most, threads_now());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // These file commands need descriptors of their own, so they succeed only if the flood has not
  // used them all.
  Answer listed = test::call(d, "list_dir", {{"path", dir.path()}});
  Answer saved_file = test::call(d, "write_file", {{"path", dir / "b.txt"}, {"content", "b"}, {"encoding", "utf-8"}});
  // The long wait lets the ping get through while silent connections may still be queued ahead of
  // it.
  std::string a =
      talk(post("Authorization: Bearer " + token + "\r\n", R"({"jsonrpc":"2.0","id":1,"method":"ping"})"), 60000);
  threads_most = std::max(threads_most, threads_now());

  setrlimit(RLIMIT_NOFILE, &saved);
  // Closing the write end makes the child's read return 0; the child exits and its connections
  // close.
  close(done[1]);
  waitpid(child, nullptr, 0);
  close(ready[0]);

  // Fewer than ten extra threads at any sample shows silent connections get no thread each.
  EXPECT_LT(threads_most, threads_before + 10);
  EXPECT_NE(listed.kind, Answer::Kind::Error) << listed.text;
  EXPECT_NE(listed.text.find("a.txt"), std::string::npos) << listed.text;
  EXPECT_NE(saved_file.kind, Answer::Kind::Error) << saved_file.text;
  EXPECT_EQ(test::read_file(dir / "b.txt"), "b");
  EXPECT_EQ(status_line(a), "HTTP/1.1 200 OK") << a;
}

TEST(McpHttp, ListensWithAFullBacklog) {
  std::string out;
  // Lists only the listening socket on the server's port, without the header line.
  sh("ss -ltnH 'sport = :" + std::to_string(Env::server->port()) + "'", &out);
  EXPECT_NE(out.find("127.0.0.1:" + std::to_string(Env::server->port())), std::string::npos) << out;
  std::string backlog;
  sh("cat /proc/sys/net/core/somaxconn", &backlog);
  // ss shows the backlog of a listening socket in its Send-Q column
  EXPECT_NE(out.find(" " + std::to_string(std::min(std::stoi(backlog), SOMAXCONN)) + " "), std::string::npos) << out;
}

// The whole launch as the interface does it: the launch session's folder and
// arguments, a local shell on a pseudo-terminal in that folder, the command
// line typed with each argument quoted, and a stand-in assistant that reads
// the written configuration and lists the client's folder through the server.
TEST(Assistant, StartedInATerminalListsTheClientFolder) {
  Place pl = places()[0];
  sh("mkdir -p " + q(pl.disk + "/www") + " && printf x > " + q(pl.disk + "/index.php"));
  pl.own();
  auto l = mcp::mcp_session(*Env::state, {"claude", "sftp", Env::sftp_conn, pl.root, "Site d'essai", "127.0.0.1"});
  // The session folder lies under the cache directory, named after the site with its blank and
  // apostrophe turned into underscores.
  ASSERT_EQ(l.cwd, Env::home->path() + "/cache/ch.tolvrik.velmor/assistants/Site_d_essai");
  std::string node;
  ASSERT_EQ(sh("command -v node", &node), 0);
  // The path from "command -v" ends with a newline, which would otherwise become part of the
  // quoted command.
  node.erase(node.find_last_not_of("\n") + 1);
  std::string line = q(node) + " " + q(std::string(VELMOR_SOURCE_DIR) + "/tests/fixtures/stand-in-assistant.mjs");
  for (const auto& a : l.args) line += " " + q(a);

  auto ptys = std::make_shared<pty::Ptys>();
  // The shell runs on a 120 by 30 terminal, starting in the session folder.
  uint32_t id = pty::spawn(Env::t->app, *ptys, {120, 30, l.cwd, std::nullopt, std::nullopt});
  // The carriage return presses Enter, as typing into the terminal would.
  pty::write(*ptys, id, line + "\r");
  std::string result = l.cwd + "/assistant-result.json";
  for (int i = 0; i < 600 && sh("test -s " + q(result)) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  pty::kill(*ptys, id);
  Json got = Json::parse(test::read_file(result));
  EXPECT_EQ(got["cwd"], l.cwd);
  EXPECT_EQ(got["brief"], true);
  EXPECT_EQ(got["argv"], Json(l.args));
  EXPECT_FALSE(got.contains("error")) << got.dump();
  EXPECT_EQ(got["isError"], false);
  EXPECT_EQ(got["listing"], "www/\nindex.php");
}
