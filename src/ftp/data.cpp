#include <arpa/inet.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fs/causes.hpp"
#include "ftp/client.hpp"
#include "ftp/io.hpp"

// The data connections of a Client: opened by open_data() after PASV, read
// or written, closed by finish() or abandon().
namespace velmor::ftp {

using io::Clock;
using io::kClosedByPeer;
using io::milliseconds;
using io::remaining_ms;
using io::TimePoint;

namespace {

constexpr size_t kCloseDrain = 65536;  // bytes read while closing a data connection
constexpr size_t kReadAhead = 262144;  // TLS read buffer of a data connection

}  // namespace

std::unique_ptr<DataStream> Client::open_data(const std::string& cmd, std::optional<uint64_t> rest) {
  if (data_open_) throw FtpError::data_open();
  if (cmd.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) throw FtpError::argument();
  Reply p = expect("PASV", {227});
  uint16_t port = pasv_port(p.text);
  // The announced address is ignored: data goes to the control connection's
  // peer, never to a host a server (or a NAT in between) names.
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&peer), &len) != 0) fail(FtpError::connection(fs::err(errno)));
  if (peer.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&peer)->sin_port = htons(port);
  else reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port = htons(port);

  std::unique_ptr<DataStream> s(new DataStream(*this));
  s->done_ = true;  // nothing pending until the command is accepted
  data_open_ = true;
  s->fd_.reset(io::tcp_connect(reinterpret_cast<sockaddr*>(&peer), len, Clock::now() + limits().connect));
  if (rest) expect("REST " + std::to_string(*rest), {350});
  Reply r = command(cmd);
  if (r.code / 100 == 2) {
    // Answered at once: nothing will come on the data connection.
    s->ended_ = s->final_ = true;
    s->final_reply_ = r;
    s->done_ = false;
    return s;
  }
  if (r.code / 100 != 1) throw FtpError::unexpected(r);
  s->done_ = false;
  if (data_tls_) {
    s->ssl_ = new_ssl(s->fd_.get());
    // A data connection is read in bulk: many TLS records per system call
    // rather than two calls (header, body) per 16 KiB record.
    SSL_set_default_read_buffer_len(s->ssl_, kReadAhead);
    SSL_set_read_ahead(s->ssl_, 1);
    // A fresh copy each time: the library counts a TLS 1.3 session it has
    // resumed once as used up, while these servers accept only the control
    // connection's session.
    if (SSL_SESSION* copy = newest_ ? SSL_SESSION_dup(newest_) : nullptr) {
      if (SSL_SESSION_is_resumable(copy)) SSL_set_session(s->ssl_, copy);
      SSL_SESSION_free(copy);
    }
    io::offer_first(s->ssl_, group_);
    try {
      io::run_handshake(s->ssl_, s->fd_.get(), limits().data);
    } catch (const FtpError& e) {
      if (e.kind() == FtpError::Kind::Handshake) throw FtpError::secure(e.detail());
      if (e.kind() == FtpError::Kind::Timeout) broken_ = e;
      throw;
    }
  }
  return s;
}

Error too_long(uint64_t limit) {
  return Error("Réponse du serveur trop longue : plus de " + std::to_string(limit) + " octets");
}

std::string Client::read_all(const std::string& cmd, uint64_t limit) {
  TimePoint until = Clock::now() + limits().exchange;
  auto s = open_data(cmd);
  std::string out;
  char buf[65536];
  while (size_t n = s->read(buf, sizeof buf)) {
    if (n > limit - out.size()) throw too_long(limit);  // the stream is abandoned
    out.append(buf, n);
    if (Clock::now() >= until) {
      broken_ = FtpError::timeout();  // the server still sends on the data connection
      throw *broken_;
    }
  }
  s->finish();
  return out;
}

DataStream::~DataStream() {
  if (!done_) abandon();
  else if (fd_.valid()) close_socket(false);
  client_.data_open_ = false;
}

size_t DataStream::read(char* buf, size_t n) {
  if (ended_ || done_ || n == 0) return 0;
  size_t got = 0;
  try {
    got = io::read(fd_.get(), ssl_, buf, n, limits().data);
  } catch (const FtpError& e) {
    if (e.kind() == FtpError::Kind::Timeout) client_.broken_ = e;
    throw;
  }
  if (got == 0) ended_ = true;
  return got;
}

void DataStream::write(const char* buf, size_t n) {
  if (done_ || !fd_.valid()) throw FtpError::connection(kClosedByPeer);
  try {
    io::write(fd_.get(), ssl_, buf, n, limits().data);
  } catch (const FtpError& e) {
    if (e.kind() == FtpError::Kind::Timeout) client_.broken_ = e;
    throw;
  }
}

void DataStream::close_socket(bool orderly) {
  if (!fd_.valid()) return;
  if (orderly) {
    // Both ways: our close_notify and FIN, then what the server still sends
    // until its own end (its session tickets among it). A server that sees
    // the connection cut instead reports the transfer as failed.
    try {
      if (ssl_) {
        ERR_clear_error();
        SSL_shutdown(ssl_);
      }
      ::shutdown(fd_.get(), SHUT_WR);
      char buf[4096];
      size_t drained = 0;
      TimePoint until = Clock::now() + limits().close;
      while (!ended_ && drained < kCloseDrain) {
        int left = remaining_ms(until);
        if (left == 0) break;
        size_t n = io::read(fd_.get(), ssl_, buf, sizeof buf, milliseconds(left));
        if (n == 0) break;
        drained += n;
      }
    } catch (const FtpError&) {
      // The server already went: nothing more to close politely.
    }
    ERR_clear_error();
  }
  if (ssl_) SSL_free(ssl_);
  ssl_ = nullptr;
  fd_.reset();
}

Reply DataStream::finish() {
  if (done_) throw FtpError::connection(kClosedByPeer);
  close_socket(true);
  done_ = true;
  client_.data_open_ = false;
  if (final_) return final_reply_;
  Reply r = client_.read_reply(Clock::now() + limits().reply);
  if (r.code / 100 != 2) throw FtpError::unexpected(r);
  return r;
}

void DataStream::sever() {
  if (fd_.valid()) ::shutdown(fd_.get(), SHUT_RDWR);
  ::shutdown(client_.fd_.get(), SHUT_RDWR);
}

void DataStream::abandon() {
  if (done_) return;
  close_socket(false);
  done_ = true;
  client_.data_open_ = false;
  if (!final_) ++client_.pending_;
}

}  // namespace velmor::ftp
