// What an FTP server says on the control connection: the greeting, single and
// multi-line replies with their codes, PWD's quoted path and PASV's address.
// The input is the server's whole side of the conversation; the client sends
// a command for each reply until the input runs out.
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "ftp/client.hpp"
#include "fuzz.hpp"

using namespace velmor::ftp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int sv[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
  // The server's end: everything at once, then the end of the stream; what
  // the client sends is read and dropped so that it never blocks.
  std::thread server([fd = sv[1], data, size] {
    size_t done = 0;
    while (done < size) {
      ssize_t w = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
      if (w <= 0) break;
      done += size_t(w);
    }
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  });
  try {
    auto c = Client::adopt(sv[0], "127.0.0.1");
    try {
      (void)c->pwd();
    } catch (const FtpError&) {
    }
    while (!c->broken()) {
      try {
        Reply r = c->command("NOOP");
        FUZZ_CHECK(r.code >= 100 && r.code <= 599);
        FUZZ_CHECK(r.text.empty() || (r.text.back() != ' ' && r.text.back() != '\n'));
        try {
          FUZZ_CHECK(pasv_port(r.text) != 0);
        } catch (const FtpError& e) {
          FUZZ_CHECK(e.kind() == FtpError::Kind::Address);
        }
      } catch (const FtpError& e) {
        FUZZ_CHECK(c->broken());
      }
    }
  } catch (const FtpError&) {
  }
  server.join();
  return 0;
}
