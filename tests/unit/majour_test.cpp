// The update check: the version comparison and the document, then the whole
// fetch against a local TLS server with its own certificate authority.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "majour/majour.hpp"
#include "support.hpp"

using namespace velmor;

TEST(Majour, VersionComparison) {
  struct Case {
    const char* published;
    bool newer;
  } cases[] = {
      {"1.1.4", true},       {"1.1.3", false},     {"1.1.2", false},  {"1.1", false},   {"1.2", true},
      {"1.1.3.1", true},     {"2", true},          {" 1.2.0 ", true}, {"+1.2.0", true}, {"1.2.0-beta", false},
      {"v1.2.0", false},     {"1..2", false},      {"", false},       {"1.2.", false},  {"-1.2", false},
      {"4294967296", false}, {"4294967295", true}, {"1.+2", true},    {"1.++2", false}, {"1. 2", false},
  };
  // Each case is compared by copy, and a failure prints the published string between quotes so
  // blanks show.
  for (auto c : cases) EXPECT_EQ(majour::plus_recente(c.published, "1.1.3"), c.newer) << '"' << c.published << '"';
  // Components compare as numbers, not text: "10" beats "9" though it sorts before it as a string.
  EXPECT_TRUE(majour::plus_recente("1.1.10", "1.1.9"));
  EXPECT_FALSE(majour::plus_recente("1.1.9", "1.1.10"));
  // A current version that cannot be read makes every published version lose, even a well-formed
  // "2.0".
  EXPECT_FALSE(majour::plus_recente("2.0", "garbage")) << "an unreadable current version is never beaten";
}

// choisir parses the whole document and reads the key for the platform. It returns version and
// page only when that version beats the current one. A missing or null "page" falls back to the
// fixed page below, and a malformed document throws Error rather than returning nothing.
TEST(Majour, Document) {
  const std::string page = "https://www.tolvrik.ch/velmor/";
  struct Case {
    const char* body;
    // An empty optional means no update is offered. When error is set, the call must throw and
    // want is not looked at.
    std::optional<std::pair<std::string, std::string>> want;  // version, page
    bool error = false;
  } cases[] = {
      {R"({"linux": "1.1.4", "page": "https://ex.test/dl"})", {{"1.1.4", "https://ex.test/dl"}}},
      {R"({"linux": "1.1.4"})", {{"1.1.4", page}}},
      {R"({"linux": "1.1.4", "page": null})", {{"1.1.4", page}}},
      {R"j({"linux": "1.1.4", "page": "javascript:alert(1)"})j", {{"1.1.4", "javascript:alert(1)"}}},
      {R"({"linux": " 1.2.0 "})", {{" 1.2.0 ", page}}},
      {R"({"linux": "1.1.3"})", std::nullopt},
      {R"({"mac": "9.0", "windows": "9.0"})", std::nullopt},
      {R"({"mac": "9.0", "linux": null})", std::nullopt},
      {R"({"linux": "1.2.0-beta"})", std::nullopt},
      {R"({"linux": "1.2", "notes": {"a": [1, 2]}})", {{"1.2", page}}},
      {" \n{\"linux\": \"1.2\"}\n ", {{"1.2", page}}},
      {R"({"linux": "1.2"} trailing)", std::nullopt, true},
      {R"({"linux": "1.2", "linux": "1.3"})", std::nullopt, true},
      {R"({"linux": 2})", std::nullopt, true},
      {R"({"mac": true, "linux": "1.2"})", std::nullopt, true},
      {R"(["linux", "1.2"])", std::nullopt, true},
      {"", std::nullopt, true},
      {R"({"linux": "1.2")", std::nullopt, true},
  };
  for (const auto& c : cases) {
    if (c.error) {
      EXPECT_THROW(majour::choisir(c.body, "1.1.3", "linux"), Error) << c.body;
      continue;
    }
    // The version comes back exactly as published, blanks included, as the " 1.2.0 " case shows.
    auto got = majour::choisir(c.body, "1.1.3", "linux");
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.body;
    if (got) {
      EXPECT_EQ(got->version, c.want->first) << c.body;
      EXPECT_EQ(got->page, c.want->second) << c.body;
      // The result converts to a Json object with exactly the keys version and page; dump()
      // compares the whole text, key order included.
      Json j = *got;
      EXPECT_EQ(j.dump(), Json({{"version", c.want->first}, {"page", c.want->second}}).dump());
    }
  }
  // The platform "macos" reads the "mac" key, and "windows" reads "windows".
  EXPECT_EQ(majour::choisir(R"({"mac": "9.0"})", "1.1.3", "macos")->version, "9.0");
  EXPECT_EQ(majour::choisir(R"({"windows": "9.0"})", "1.1.3", "windows")->version, "9.0");
  // A platform with no known key yields no update, even when the document offers a much newer
  // Linux version.
  EXPECT_FALSE(majour::choisir(R"({"linux": "9.0"})", "1.1.3", "freebsd"));
}

namespace {

// A one-connection-at-a-time TLS server on 127.0.0.1 with certificates from
// its own authority: "localhost" and "autre.example".
class TlsServer {
 public:
  using Behaviour = std::function<void(SSL*, int fd)>;

  // SIGPIPE is ignored so that writing to a client that has already gone returns an error instead
  // of ending the whole test process.
  TlsServer() {
    signal(SIGPIPE, SIG_IGN);
    make_certs();
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The zeroed port lets the kernel pick a free one; getsockname then reads back the port it
    // chose.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) || listen(listen_fd_, 8)) std::abort();
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The thread starts last, so loop() sees a bound socket and a port_ that is already set.
    thread_ = std::thread([this] { loop(); });
  }
  // Shutting down the listening socket wakes the accept4 blocked in loop(), which then sees stop_
  // and returns. The join comes before close so the thread never accepts on a closed descriptor.
  ~TlsServer() {
    stop_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    close(listen_fd_);
  }

  uint16_t port() const { return port_; }
  std::string ca() const { return dir_ / "ca.pem"; }
  // This takes effect for the next accepted connection: loop() copies cert_ and behaviour_ under
  // the mutex at accept time.
  void serve(const std::string& cert_name, Behaviour b) {
    std::lock_guard<std::mutex> l(m_);
    cert_ = cert_name;
    behaviour_ = std::move(b);
  }
  // Reports the request headers of the last connection whose handshake succeeded. A test that runs
  // several fetches sees only the last one.
  std::string request() {
    std::lock_guard<std::mutex> l(m_);
    return request_;
  }
  std::string sni() {
    std::lock_guard<std::mutex> l(m_);
    return sni_;
  }

  // The target uses this server's port and private authority, with a one-second timeout so a
  // silent server fails quickly.
  majour::Cible cible(const std::string& host = "localhost") const {
    majour::Cible c;
    c.host = host;
    c.port = port_;
    c.ca_file = ca();
    c.timeout_ms = 1000;
    return c;
  }

  // Answers `response`; the close is polite or abrupt (no close_notify).
  static Behaviour answer(std::string response, bool close_notify = true) {
    // Writes the whole response in one call. Without close_notify, loop() simply frees the session
    // and closes the socket, so the client sees the stream end with no TLS alert.
    return [response, close_notify](SSL* ssl, int) {
      size_t n = 0;
      SSL_write_ex(ssl, response.data(), response.size(), &n);
      if (close_notify) SSL_shutdown(ssl);
    };
  }
  // Takes the request and says nothing until the client gives up.
  static Behaviour silent() {
    // Polls every 100 ms, up to 200 times, and returns as soon as a non-blocking recv returns 0,
    // which means the client has closed. The loop is then free for the next test.
    return [](SSL*, int fd) {
      pollfd p{fd, POLLIN, 0};
      char b[256];
      for (int i = 0; i < 200; ++i) {  // at most 20 s
        if (poll(&p, 1, 100) > 0 && recv(fd, b, sizeof b, MSG_DONTWAIT) == 0) return;
      }
    };
  }

 private:
  void make_certs() {
    auto ext = [&](const std::string& name, const std::string& san) {
      test::write_file(dir_ / (name + ".ext"), "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\n");
    };
    ext("localhost", "DNS:localhost");
    ext("autre", "DNS:autre.example");
    std::string d = dir_.path();
    std::string cmd =
        "cd '" + d +
        "' && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj '/CN=Velmor test CA' -addext basicConstraints=critical,CA:TRUE "
        "-addext keyUsage=critical,keyCertSign,cRLSign";
    for (const char* n : {"localhost", "autre"}) {
      std::string cn = std::string(n) == "localhost" ? "localhost" : "autre.example";
      cmd += std::string(" && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ") + n +
             ".key -out " + n + ".csr -subj /CN=" + cn + " && openssl x509 -req -in " + n +
             ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out " + n + ".pem -extfile " + n + ".ext";
    }
    std::string out;
    // No test can run without certificates, so the openssl output is recorded and the process
    // aborts.
    if (test::sh("(" + cmd + ") 2>&1", &out) != 0) {
      ADD_FAILURE() << out;
      std::abort();
    }
  }

  // A fresh context for each connection lets serve() switch certificates between two fetches.
  SSL_CTX* context(const std::string& name) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx, (dir_ / (name + ".pem")).c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, (dir_ / (name + ".key")).c_str(), SSL_FILETYPE_PEM);
    return ctx;
  }

  // Serves one connection at a time. It reads until the blank line that ends the headers, or until
  // a read fails. It records the request and SNI before the behaviour runs, so a test can read
  // them once its client call returns.
  void loop() {
    while (!stop_) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // An accept failure is retried unless the destructor asked the loop to stop.
      if (fd < 0) {
        if (stop_) return;
        continue;
      }
      std::string cert;
      Behaviour b;
      {
        std::lock_guard<std::mutex> l(m_);
        cert = cert_;
        b = behaviour_;
      }
      SSL_CTX* ctx = context(cert);
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
          size_t n = 0;
          if (SSL_read_ex(ssl, buf, sizeof buf, &n) != 1) break;
          req.append(buf, n);
        }
        {
          std::lock_guard<std::mutex> l(m_);
          request_ = req;
          sni_ = name ? name : "";
        }
        if (b) b(ssl, fd);
      }
      // The OpenSSL error queue belongs to this thread; it is emptied so this connection's errors
      // do not carry into the next one.
      ERR_clear_error();
      SSL_free(ssl);
      SSL_CTX_free(ctx);
      close(fd);
    }
  }

  test::TempDir dir_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::string cert_ = "localhost";
  Behaviour behaviour_;
  std::string request_, sni_;
};

// Created by Env::SetUp before any test runs and deleted after the last one.
TlsServer* server;

class Env : public ::testing::Environment {
 public:
  void SetUp() override { server = new TlsServer(); }
  void TearDown() override { delete server; }
};
[[maybe_unused]] auto* env = ::testing::AddGlobalTestEnvironment(new Env);

// There is no Content-Length, so the body runs until the connection closes.
std::string ok(const std::string& body) { return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + body; }

// Only Error is caught; any other exception still escapes into the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace

TEST(MajourFetch, NewerSameOlder) {
  struct Case {
    const char* linux_version;
    bool newer;
  } cases[] = {{"1.1.4", true}, {"1.1.3", false}, {"1.1.2", false}};
  for (auto c : cases) {
    // Only the "linux" key counts; the "mac" version 7.0 is ignored.
    server->serve("localhost", TlsServer::answer(ok(std::string(R"({"linux": ")") + c.linux_version +
                                                    R"(", "mac": "7.0", "page": "https://ex.test/dl"})")));
    auto got = majour::verifier(server->cible());
    ASSERT_EQ(got.has_value(), c.newer) << c.linux_version;
    if (got) {
      EXPECT_EQ(got->version, c.linux_version);
      EXPECT_EQ(got->page, "https://ex.test/dl");
    }
  }
  // Checks only the last of the three fetches: an HTTP/1.0 GET on a fixed path, whose User-Agent
  // carries the current version 1.1.3.
  EXPECT_EQ(server->request(),
            "GET /telechargements/velmor/version.json HTTP/1.0\r\nHost: localhost\r\n"
            "User-Agent: Velmor/1.1.3\r\nAccept: application/json\r\n\r\n");
  EXPECT_EQ(server->sni(), "localhost");
}

TEST(MajourFetch, Answers) {
  // This response is larger than the cap, as the size check below depends on.
  std::string big = ok(R"({"linux": "1.2", "pad": ")" + std::string(70000, 'x') + R"("})");
  struct Case {
    const char* what;
    std::string response;
    bool close_notify;
    std::string want;  // the body, or "!" followed by the error text
  } cases[] = {
      {"a plain answer", ok("{}"), true, "{}"},
      {"closed without close_notify", ok(R"({"linux": "9"})"), false, R"({"linux": "9"})"},
      {"HTTP/1.0 200 without reason", "HTTP/1.0 200\r\n\r\nbody", false, "body"},
      {"LF-only status line", "HTTP/1.0 200 OK\nX: y\r\n\r\nbody", true, "body"},
      {"redirection", "HTTP/1.1 301 Moved Permanently\r\nLocation: https://x.test/\r\n\r\n", true,
       "!Réponse du serveur : HTTP/1.1 301 Moved Permanently"},
      {"not found", "HTTP/1.1 404 Not Found\r\n\r\n", true, "!Réponse du serveur : HTTP/1.1 404 Not Found"},
      {"2000", "HTTP/1.1 2000 OK\r\n\r\n{}", true, "!Réponse du serveur : HTTP/1.1 2000 OK"},
      {"200OK", "HTTP/1.1 200OK\r\n\r\n{}", true, "!Réponse du serveur : HTTP/1.1 200OK"},
      {"no blank line", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", true, "!Réponse illisible"},
      {"nothing at all", "", true, "!Réponse illisible"},
      {"invalid UTF-8 kept readable", ok("\xff{}"), true, "\xEF\xBF\xBD{}"},
  };
  for (const auto& c : cases) {
    server->serve("localhost", TlsServer::answer(c.response, c.close_notify));
    std::string body;
    std::string err = error_of([&] { body = majour::lire(server->cible(), "/v.json", "t"); });
    if (c.want.rfind("!", 0) == 0) {
      EXPECT_EQ(err, c.want.substr(1)) << c.what;
    } else {
      EXPECT_EQ(err, "(no error)") << c.what;
      EXPECT_EQ(body, c.want) << c.what;
    }
  }
  // The capped response still parses up to the cap, and the cut document is
  // what makes it unreadable.
  server->serve("localhost", TlsServer::answer(big));
  // The body is cut so that headers and body together fill kCap, so the cap counts the whole
  // response and not only the body.
  std::string body = majour::lire(server->cible(), "/v.json", "t");
  EXPECT_EQ(body.size(), majour::kCap - ok("").size());
  server->serve("localhost", TlsServer::answer(big));
  // The same cut document is no longer valid JSON, so the whole check fails instead of offering
  // the "1.2" it began with.
  EXPECT_NE(error_of([&] { majour::verifier(server->cible()); }), "(no error)");
  // A malformed document through the whole check.
  server->serve("localhost", TlsServer::answer(ok(R"({"linux": "1.2",)")));
  EXPECT_NE(error_of([&] { majour::verifier(server->cible()); }), "(no error)");
}

TEST(MajourFetch, SilentServerTimesOut) {
  server->serve("localhost", TlsServer::silent());
  // The target's 1000 ms timeout expires before the silent server's 20 s, and the error text is
  // the system's text for ETIMEDOUT.
  EXPECT_EQ(error_of([&] { majour::verifier(server->cible()); }), std::strerror(ETIMEDOUT));
}

TEST(MajourFetch, CertificatesAreChecked) {
  // Signed by the trusted authority, but for another name.
  server->serve("autre", TlsServer::answer(ok(R"({"linux": "9"})")));
  // Both the general verify failure and the specific hostname-mismatch reason appear in the error
  // text.
  std::string err = error_of([&] { majour::verifier(server->cible()); });
  EXPECT_NE(err.find("certificate verify failed"), std::string::npos) << err;
  EXPECT_NE(err.find("hostname mismatch"), std::string::npos) << err;

  // The right name, but an authority the system does not trust.
  server->serve("localhost", TlsServer::answer(ok(R"({"linux": "9"})")));
  auto system_roots = server->cible();
  // An empty ca_file makes the check use the system's roots, which do not include the private test
  // authority.
  system_roots.ca_file.clear();
  err = error_of([&] { majour::verifier(system_roots); });
  EXPECT_NE(err.find("certificate verify failed"), std::string::npos) << err;

  // An address is checked against the certificate's addresses (it has none).
  err = error_of([&] { majour::verifier(server->cible("127.0.0.1")); });
  // The target is given as an IP address, and no leaf certificate carries one, so verification
  // fails.
  EXPECT_NE(err.find("certificate verify failed"), std::string::npos) << err;

  // The same server and authority with the right name: accepted.
  EXPECT_TRUE(majour::verifier(server->cible()).has_value());
}

// A socket that is bound but not listening keeps its port reserved, so a connection to it is
// refused, and no other process can take the port during the test.
TEST(MajourFetch, ConnectionFailures) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  auto closed = server->cible();
  closed.port = ntohs(a.sin_port);  // bound, not listening
  EXPECT_EQ(error_of([&] { majour::lire(closed, "/", "t"); }), std::strerror(ECONNREFUSED));
  close(fd);
}
