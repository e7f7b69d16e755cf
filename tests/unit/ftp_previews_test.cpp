// Previews of files on the three FTP servers: a web page served with its
// relative resources from an FTP folder, never from outside it (climbs,
// encoded slashes, links the server would follow), and byte ranges read for
// the viewers.
#include <gtest/gtest.h>

#include <future>
#include <random>

#include "core/dispatcher.hpp"
#include "ftp/conn.hpp"
#include "ftp_servers.hpp"
#include "pageweb/pageweb.hpp"
#include "sftp/state.hpp"
#include "sshd_server.hpp"
#include "support.hpp"
#include "visionneuse/visionneuse.hpp"

using namespace velmor;
using velmor::test::FtpServers;
using velmor::test::sh;
const auto& q = velmor::test::quote;

namespace {

auto* const env = ::testing::AddGlobalTestEnvironment(new test::FtpEnvironment);
const FtpServers& S() { return test::FtpEnvironment::servers(); }

const FtpServers::Which kAll[] = {FtpServers::Pure, FtpServers::Vs, FtpServers::Py};

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = char(gen());
  return out;
}

// One FTPS connection per server, the page preview's scheme and the viewers'
// byte ranges registered as the program does.
struct Previews : ::testing::Test {
  test::TestApp t;
  Dispatcher d{t.app};
  std::shared_ptr<ftp::Ftps> ftps = std::make_shared<ftp::Ftps>();
  std::shared_ptr<pageweb::Pages> pages = std::make_shared<pageweb::Pages>();
  SchemeHandler handler;
  uint32_t n[3] = {0, 0, 0};

  void SetUp() override {
    auto sftps = std::make_shared<sftp::Sftps>();
    handler = pageweb::register_commands(d, pages, sftps, ftps);
    visionneuse::register_commands(d, sftps, ftps);
    for (auto w : kAll) {
      ftp::Params p{"c",
                    "Serveur",
                    "127.0.0.1",
                    uint16_t(S().port(w)),
                    FtpServers::kUser,
                    FtpServers::kPass,
                    ftp::TlsMode::SansVerif};
      n[w] = ftps->insert(std::make_shared<ftp::FtpConn>(p, ftp::open_stream(p)));
    }
  }

  SchemeReply get(const std::string& id, const std::string& path) {
    std::promise<SchemeReply> p;
    auto f = p.get_future();
    handler(id, path, [&p](SchemeReply r) { p.set_value(std::move(r)); });
    EXPECT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return f.get();
  }
};

// On every server: /site served, /priv beside it, links out of and within
// the site.
const char kPngHead[] = "\x89PNG\r\n\x1a\n\0\0\r\n";
const std::string kPng = std::string(kPngHead, sizeof kPngHead - 1) + random_bytes(3000, 7);

void make_sites() {
  for (auto w : kAll) {
    std::string r = S().root(w);
    sh("rm -rf " + q(r + "/site") + " " + q(r + "/priv") + " && mkdir -p " + q(r + "/site/css") + " " +
       q(r + "/site/img") + " " + q(r + "/priv"));
    test::write_file(r + "/site/index.html", "<p>on the server</p>");
    test::write_file(r + "/site/css/style.css", "body{color:red}");
    test::write_file(r + "/site/a b.css", "spaced");
    test::write_file(r + "/site/img/a.PNG", kPng);
    test::write_file(r + "/priv/secret.txt", "secret");
    sh("cd " + q(r + "/site") + " && ln -s ../priv/secret.txt out.txt && ln -s ../priv outdir && ln -s /priv abs" +
       " && ln -s css/style.css in.css && ln -s loop1 loop2 && ln -s loop2 loop1");
    S().own(w);
  }
}

TEST_F(Previews, PageFromAnFtpFolder) {
  make_sites();
  for (auto w : kAll) {
    SCOPED_TRACE(FtpServers::name(w));
    std::string id = "f" + std::to_string(int(w));
    Answer a = test::call(d, "page_apercu",
                          {{"id", id},
                           {"backend", "ftp:" + std::to_string(n[w])},
                           {"path", "/site/index.html"},
                           {"racine", "/site"},
                           {"html", "<p>unsaved</p>"}});
    ASSERT_EQ(a.kind, Answer::Kind::Json) << a.text;
    EXPECT_EQ(Json::parse(a.text), "pageweb://" + id + "/index.html");

    auto r = get(id, "/index.html");
    EXPECT_EQ(r.body, "<p>unsaved</p>");
    r = get(id, "/css/style.css");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.type, "text/css");
    EXPECT_EQ(r.body, "body{color:red}");
    r = get(id, "/css/../img/a.PNG");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.type, "image/png");
    EXPECT_EQ(r.body, kPng);  // byte for byte: CR LF and NUL untouched
    EXPECT_EQ(get(id, "/a%20b.css").body, "spaced");
    EXPECT_EQ(get(id, "/in.css").body, "body{color:red}");  // a link that stays inside

    struct Case {
      const char* path;
      int status;
    };
    const Case refused[] = {
        {"/../priv/secret.txt", 403},
        {"/..%2Fpriv%2Fsecret.txt", 403},
        {"/%2E%2E/priv/secret.txt", 403},
        {"/css/..%2F..%2Fpriv/secret.txt", 403},
        {"/%2Fpriv%2Fsecret.txt", 404},  // an absolute path stays under the root
        {"/css", 404},                   // a folder
        {"/missing.css", 404},
        {"/x%0D%0ADELE%20css/style.css", 404},  // no second command smuggled
    };
    for (const auto& c : refused) {
      auto got = get(id, c.path);
      EXPECT_EQ(got.status, c.status) << c.path;
      EXPECT_EQ(got.body, "") << c.path;
    }
    EXPECT_EQ(get(id, "/css/style.css").status, 200);
    // pyftpdlib lists a link as what it points to and answers logical paths:
    // nothing tells its links apart, it keeps reads inside its own root only.
    if (w != FtpServers::Py) {
      for (const char* link : {"/out.txt", "/outdir/secret.txt", "/abs/secret.txt", "/loop1"})
        EXPECT_EQ(get(id, link).status, 404) << link;
    }

    // Read once per page: a later change on the server shows only in a new page.
    test::write_file(S().root(w) + "/site/css/style.css", "changed");
    S().own(w);
    EXPECT_EQ(get(id, "/css/style.css").body, "body{color:red}");
    test::call(d, "page_apercu_fermer", {{"id", id}});
    EXPECT_EQ(get(id, "/css/style.css").status, 404);
    test::call(d, "page_apercu",
               {{"id", id},
                {"backend", "ftp:" + std::to_string(n[w])},
                {"path", "/site/index.html"},
                {"racine", "/site"},
                {"html", ""}});
    EXPECT_EQ(get(id, "/css/style.css").body, "changed");
  }
}

TEST_F(Previews, PageResourcesAfterTheConnectionDrops) {
  make_sites();
  auto w = FtpServers::Pure;
  pageweb::page_apercu(*pages, "p1", "ftp:" + std::to_string(n[w]), "/site/index.html", "/site", "");
  EXPECT_EQ(get("p1", "/css/style.css").status, 200);
  auto c = ftp::conn_of(*ftps, n[w]);
  for (int pid : S().session_pids(w, c->control->local_port())) sh("kill -9 " + std::to_string(pid));
  // The dead control connection is replaced and the read made on the new one.
  EXPECT_EQ(get("p1", "/a%20b.css").body, "spaced");
  pageweb::page_apercu(*pages, "p2", "ftp:999", "/site/index.html", "/site", "");
  EXPECT_EQ(get("p2", "/css/style.css").status, 404);
}

TEST_F(Previews, ByteRanges) {
  const uint64_t kLimit = visionneuse::kRangeLimit;
  const std::string big = random_bytes(size_t(kLimit + 3 * 1048576 + 17), 11);
  const uint64_t size = big.size();
  for (auto w : kAll) {
    test::write_file(S().root(w) + "/big.pdf", big);
    S().own(w);
  }
  struct Case {
    uint64_t offset, length;
  };
  // Pieces cut inside the file (the transfer is left without ABOR), the tail,
  // past the end, and a length over the limit.
  const Case cases[] = {
      {0, 1024},       {1048576 + 3, 5 * 1048576},  {size - 100, 1000}, {7, 0}, {size, 10}, {size + 50, 10},
      {0, 2 * kLimit}, {size - kLimit - 1, kLimit}, {12345, 1}};
  for (auto w : kAll) {
    SCOPED_TRACE(FtpServers::name(w));
    for (const auto& c : cases) {
      Answer a = test::call(
          d, "read_range",
          {{"protocol", "ftp"}, {"conn", n[w]}, {"path", "/big.pdf"}, {"offset", c.offset}, {"length", c.length}});
      ASSERT_EQ(a.kind, Answer::Kind::Bytes) << c.offset << "+" << c.length << ": " << a.text;
      uint64_t want = std::min({c.length, kLimit, c.offset < size ? size - c.offset : 0});
      ASSERT_EQ(a.text.size(), want) << c.offset << "+" << c.length;
      EXPECT_TRUE(a.text == big.substr(size_t(std::min(c.offset, size)), size_t(want))) << c.offset << "+" << c.length;
    }
    Answer a = test::call(
        d, "read_range", {{"protocol", "ftp"}, {"conn", n[w]}, {"path", "/missing.pdf"}, {"offset", 0}, {"length", 9}});
    EXPECT_EQ(a.kind, Answer::Kind::Error);
  }
}

}  // namespace
