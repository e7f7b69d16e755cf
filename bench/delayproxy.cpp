// A TCP proxy on 127.0.0.1 that holds every byte DELAY_MS in each direction
// (round trip + 2 x DELAY_MS), for measuring transfers on a distant link
// without network emulation in the kernel.
//   delayproxy LISTEN_PORT TARGET_PORT DELAY_MS
// Prints "ready" once listening. One reader and one writer thread per
// direction; at most 64 MiB queued per direction.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

long delay_ns;
int target_port;

long now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000L + t.tv_nsec;
}

struct Direction {
  Direction(int f, int t) : from(f), to(t) {}
  int from, to;
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::pair<long, std::vector<char>>> queue;  // arrival time, bytes (empty = end)
  size_t queued = 0;
  static constexpr size_t kCap = 64u << 20;
};

void reader(Direction* d) {
  std::vector<char> buf(1 << 18);
  for (;;) {
    ssize_t n = read(d->from, buf.data(), buf.size());
    long t = now_ns();
    std::unique_lock<std::mutex> l(d->m);
    d->cv.wait(l, [&] { return d->queued < Direction::kCap; });
    if (n <= 0) {
      d->queue.emplace_back(t, std::vector<char>());
      d->cv.notify_all();
      return;
    }
    d->queue.emplace_back(t, std::vector<char>(buf.data(), buf.data() + n));
    d->queued += size_t(n);
    d->cv.notify_all();
  }
}

void writer(Direction* d) {
  for (;;) {
    std::pair<long, std::vector<char>> item;
    {
      std::unique_lock<std::mutex> l(d->m);
      d->cv.wait(l, [&] { return !d->queue.empty(); });
      item = std::move(d->queue.front());
      d->queue.pop_front();
      d->queued -= item.second.size();
      d->cv.notify_all();
    }
    long due = item.first + delay_ns;
    timespec ts{due / 1000000000L, due % 1000000000L};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
    }
    if (item.second.empty()) {
      shutdown(d->to, SHUT_WR);
      return;
    }
    size_t off = 0;
    while (off < item.second.size()) {
      ssize_t w = write(d->to, item.second.data() + off, item.second.size() - off);
      if (w <= 0) {
        shutdown(d->from, SHUT_RD);
        return;
      }
      off += size_t(w);
    }
  }
}

void serve(int client) {
  int server = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(target_port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(client);
    close(server);
    return;
  }
  int one = 1;
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Direction up{client, server}, down{server, client};
  std::thread t1(reader, &up), t2(writer, &up), t3(reader, &down), t4(writer, &down);
  t1.join();
  t2.join();
  t3.join();
  t4.join();
  close(client);
  close(server);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: delayproxy LISTEN_PORT TARGET_PORT DELAY_MS\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  int listen_port = atoi(argv[1]);
  target_port = atoi(argv[2]);
  delay_ns = atol(argv[3]) * 1000000L;
  int l = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(listen_port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) || listen(l, 64)) {
    perror("delayproxy: bind/listen");
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  for (;;) {
    int c = accept(l, nullptr, nullptr);
    if (c >= 0) std::thread(serve, c).detach();
  }
}
