#pragma once
// The FTP/FTPS client: one `Client` is one control connection over a POSIX
// socket, with explicit TLS (OpenSSL) when asked for.
//
// Opening (the order open_stream in conn.hpp follows):
//   auto c = Client::connect(host, port);  // first resolved address, TCP, 220 greeting
//   c->auth_tls();                         // AUTH TLS, 234 expected
//   c->handshake(host, TlsMode::Verifie);  // TLS on the control socket
//   c->protect();                          // PBSZ 0 and PROT P: data channels in TLS too
//   c->login(user, password);              // USER, then PASS after 331
//   c->type_image();                       // TYPE I: every transfer is byte-exact
//
// Replies: `command(line)` sends one line and answers the reply, whatever its
// code; `expect(line, {codes})` throws FtpError::unexpected for any other code.
// A multi-line reply is read whole; its text is the lines after the code,
// joined by "\n".
//
// Data channel: `open_data("RETR x")` sends PASV, connects to the control
// connection's peer at the announced port (the announced address is ignored),
// sends the command, reads its 1xx reply, then TLS-handshakes the data socket
// resuming the newest TLS session of the control connection (servers that
// require session reuse check that it is the control connection's). Read or
// write the stream, then `finish()`: it closes both ways and reads the
// end-of-transfer reply. A stream dropped or `abandon()`ed without finish()
// leaves that reply pending; the next command skips it first (waiting at most
// limits().close). A command answered 2xx at once gives an empty stream.
// `read_all(cmd)` does the whole dance for a listing.
//
// Path arguments of commands go through check_path() while their arguments
// are decoded, so that the user sees a path refusal before any network work.
//
// Time limits (limits(), shortened by tests): 15 s for every TCP connection,
// 60 s for each control reply (all of its lines) and each control write, and
// 60 s without any progress on a data connection. A data connection that
// times out breaks the control connection too: the server still counts that
// transfer as running.
//
// Failures throw FtpError, whose text is what the user sees. A command line
// that holds CR, LF or NUL is refused before anything is sent (it would smuggle
// a second command). After a time-out, a cut connection or an unreadable reply
// the client is broken(): every later command fails at once with the same
// text, and the owner opens a new one.
//
// A Client is used by one thread at a time; a DataStream must not outlive its
// Client, and only one is open at a time.
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/fd.hpp"

namespace velmor::ftp {

enum class TlsMode { Verifie, SansVerif, Aucun };
std::string tls_text(TlsMode m);                            // "verifie", "sans-verif", "aucun"
std::optional<TlsMode> tls_parse(const std::string& text);  // nothing for any other text

struct Limits {
  std::chrono::milliseconds connect{15000};    // every TCP connection (control and data)
  std::chrono::milliseconds reply{60000};      // one control reply, one control write
  std::chrono::milliseconds data{60000};       // a data connection without progress
  std::chrono::milliseconds close{5000};       // closing a data connection, skipping a pending reply
  std::chrono::milliseconds exchange{600000};  // a whole listing or file read into memory
};

// A listing read into memory stops here: a server that sends without end
// cannot take the program's memory.
inline constexpr uint64_t kListingLimit = 64u << 20;
// The failure of a server's answer longer than `limit` bytes.
Error too_long(uint64_t limit);
Limits& limits();

struct Reply {
  int code = 0;
  std::string text;  // without the code, trailing white space removed
};

class FtpError : public Error {
 public:
  enum class Kind {
    Connection,  // network or I/O, a cut connection
    Timeout,     // a time limit ran out (same wording as Connection)
    Secure,      // TLS after the handshake, or building the TLS setup
    Handshake,   // the TLS handshake itself failed (certificate refused...)
    Unexpected,  // a reply with another code than expected
    Syntax,      // a reply that cannot be read
    Address,     // a passive-mode reply with a bad address
    DataOpen,    // a second data connection while one is open
    Argument,    // a command line holding CR, LF or NUL
  };
  Kind kind() const { return kind_; }
  int code() const { return code_; }                     // the reply code of Unexpected
  const std::string& detail() const { return detail_; }  // the description of Handshake

  static FtpError connection(const std::string& why);  // "Connection error: {}"
  static FtpError timeout();                           // "Connection error: " + ETIMEDOUT's text
  static FtpError secure(const std::string& why);      // "Secure error: {}"
  static FtpError handshake(const std::string& description);
  static FtpError unexpected(const Reply& r);        // "Réponse du serveur : [code] text"
  static FtpError syntax();                          // "Response contains an invalid syntax"
  static FtpError address(const std::string& what);  // "Invalid address: {}"
  static FtpError data_open();                       // "Data connection is already open"
  static FtpError argument();

 private:
  FtpError(Kind k, std::string text, int code = 0, std::string detail = {})
      : Error(std::move(text)), kind_(k), code_(code), detail_(std::move(detail)) {}
  Kind kind_;
  int code_;
  std::string detail_;
};

// The port of a 227 reply "... (h1,h2,h3,h4,p1,p2)"; the address is not
// used. Throws FtpError::address.
uint16_t pasv_port(const std::string& text);

// The refusal of a path argument that holds NUL, CR or LF.
inline constexpr const char* kPathRefused = "Chemin invalide : caractère nul ou retour à la ligne";
// Throws Error(kPathRefused) for such a path; call it while decoding arguments.
void check_path(std::string_view path);

class Client;

// While one lives on a thread, every wait of a client on that thread (control
// and data) gives up within a fifth of a second once `flag` is set or
// `deadline` has passed, failing with a connection error: a cancelled
// transfer stops even when the server stalls. They nest; the inner one rules.
class AbortWhen {
 public:
  explicit AbortWhen(const std::atomic<bool>* flag,
                     std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
  ~AbortWhen();
  AbortWhen(const AbortWhen&) = delete;
  AbortWhen& operator=(const AbortWhen&) = delete;
  bool due() const;

 private:
  const std::atomic<bool>* flag_;
  std::chrono::steady_clock::time_point deadline_;
  AbortWhen* outer_;
};

// One data connection, from open_data() to finish() or abandon().
class DataStream {
 public:
  ~DataStream();
  DataStream(const DataStream&) = delete;
  DataStream& operator=(const DataStream&) = delete;

  // Up to n bytes; 0 at the end of the data. Throws FtpError.
  size_t read(char* buf, size_t n);
  // All n bytes (sent in TLS records of at most 16 KiB). Throws FtpError.
  void write(const char* buf, size_t n);
  void write(std::string_view s) { write(s.data(), s.size()); }
  // Closes both ways and reads the end-of-transfer reply (2xx, else throws).
  Reply finish();
  // Closes at once; the end-of-transfer reply is skipped by the next command.
  void abandon();
  // Cuts this data connection and the control connection as a failing
  // network would (tests).
  void sever();

 private:
  friend class Client;
  explicit DataStream(Client& c) : client_(c) {}
  void close_socket(bool orderly);
  Reply final_reply_;
  Client& client_;
  Fd fd_;
  SSL* ssl_ = nullptr;
  bool ended_ = false;  // end of the data seen
  bool final_ = false;  // the end-of-transfer reply came with the 1xx step
  bool done_ = false;   // finished or abandoned
};

class Client {
 public:
  // Resolves (host, port), connects to the first address only, reads the
  // 220 greeting. Throws FtpError.
  static std::unique_ptr<Client> connect(const std::string& host, uint16_t port);
  // The same over a socket already connected (a test's socket pair), which
  // the client owns from now on.
  static std::unique_ptr<Client> adopt(int fd, const std::string& host);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // AUTH TLS (234 expected).
  void auth_tls();
  // TLS handshake of the control connection: `server` is the name checked
  // (Verifie) and sent as SNI. Throws FtpError::handshake with the TLS
  // library's description when the handshake fails.
  void handshake(const std::string& server, TlsMode mode);
  // PBSZ 0 and PROT P (200 each): data connections in TLS from now on.
  void protect();
  // USER (230, or 331 then PASS answered 230 or 202).
  void login(const std::string& user, const std::string& password);
  void type_image();                  // TYPE I
  std::string pwd();                  // PWD: the quoted path of the 257 reply
  void cwd(const std::string& path);  // CWD (250)
  void noop();                        // NOOP (200)
  void quit();                        // QUIT (221)

  Reply command(const std::string& line);
  Reply expect(const std::string& line, std::initializer_list<int> ok);

  // PASV, connection, REST `rest` when given, the command, its 1xx reply,
  // then TLS. Throws FtpError (Unexpected for a refused command).
  std::unique_ptr<DataStream> open_data(const std::string& command, std::optional<uint64_t> rest = std::nullopt);
  // The whole data of a command (listings), then its end-of-transfer reply.
  // More than `limit` bytes fails with too_long(limit); the whole exchange
  // must end within limits().exchange, however steadily the server sends.
  std::string read_all(const std::string& command, uint64_t limit = kListingLimit);

  bool broken() const { return broken_.has_value(); }
  bool secured() const { return ssl_ != nullptr; }
  int local_port() const;  // of the control socket (diagnostics, tests)

 private:
  friend class DataStream;
  Client() = default;
  void send_line(const std::string& line);
  Reply read_reply(std::chrono::steady_clock::time_point until);
  std::string read_line(std::chrono::steady_clock::time_point until);
  void skip_pending();
  [[noreturn]] void fail(const FtpError& e);  // marks broken, throws
  SSL_CTX* tls_context(TlsMode mode);
  SSL* new_ssl(int fd);
  static int remember_session(SSL* ssl, SSL_SESSION* s);

  Fd fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  SSL_SESSION* newest_ = nullptr;  // the latest TLS session the control connection got
  std::string server_;             // TLS server name
  TlsMode mode_ = TlsMode::Aucun;
  int group_ = 0;  // the control connection's key exchange group
  bool data_tls_ = false;
  bool data_open_ = false;
  int pending_ = 0;                 // end-of-transfer replies still to skip
  std::string in_;                  // bytes read and not yet used
  std::optional<FtpError> broken_;  // the failure that broke the connection
};

}  // namespace velmor::ftp
