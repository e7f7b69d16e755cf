#pragma once
// The sockets under the FTP client: every wait with its time limit and the
// thread's AbortWhen, reads and writes plain or through TLS, the TCP
// connection, name resolution and the TLS handshake. Failures throw FtpError.
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "ftp/client.hpp"

namespace velmor::ftp::io {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using std::chrono::milliseconds;

inline constexpr const char* kClosedByPeer = "connexion fermée par le serveur";

// Milliseconds left until `until` (0 once past), as poll() takes them.
int remaining_ms(TimePoint until);

// The latest OpenSSL error as a short text; the queue is emptied.
std::string ssl_error_text();

// Until `fd` is ready for `events` (POLLIN, POLLOUT).
void wait_fd(int fd, short events, TimePoint until);

// One read of at most n bytes; 0 at the end of the stream.
size_t read(int fd, SSL* ssl, char* buf, size_t n, milliseconds limit);

// All n bytes; the time limit counts from the last progress.
void write(int fd, SSL* ssl, const char* p, size_t n, milliseconds limit);

// A connected non-blocking TCP socket with TCP_NODELAY.
int tcp_connect(const sockaddr* addr, socklen_t len, TimePoint until);

// The first address of (host, port).
sockaddr_storage resolve_first(const std::string& host, uint16_t port, socklen_t& len, TimePoint until);

// Runs SSL_connect to its end. Throws FtpError::handshake for a TLS refusal,
// FtpError::connection for the network.
void run_handshake(SSL* s, int fd, milliseconds limit);

// The library's key exchange groups with `group` (the one the control
// connection agreed on) first: the key share offered is then the one the
// server wants, and the data connection's handshake needs no extra round
// trip (a server that prefers another group asks for it again).
void offer_first(SSL* s, int group);

}  // namespace velmor::ftp::io
