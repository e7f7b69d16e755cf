// A TCP proxy on 127.0.0.1 that holds every byte DELAY_MS in each direction
// (round trip + 2 x DELAY_MS), for measuring transfers on a distant link
// without network emulation in the kernel. With RATE_MB, each direction also
// passes at most that many MB per second, its bytes queueing in order as at a
// slow link's router.
//   delayproxy LISTEN_PORT TARGET_PORT DELAY_MS [RATE_MB]
// Prints "ready" once listening. One reader and one writer thread per
// direction; at most 64 MiB queued per direction.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

long delay_ns;
double ns_per_byte = 0;  // 0: no rate limit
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
  long link_free = 0;  // writer only: when the limited link is next free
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

void sleep_until(long due) {
  timespec ts{due / 1000000000L, due % 1000000000L};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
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
    if (item.second.empty()) {
      sleep_until(due);
      shutdown(d->to, SHUT_WR);
      return;
    }
    // In slices, so that a rate limit lets bytes through evenly.
    constexpr size_t kSlice = 16384;
    for (size_t off = 0; off < item.second.size();) {
      size_t n = std::min(kSlice, item.second.size() - off);
      if (ns_per_byte > 0) {
        // the link is busy until the bytes before have gone
        due = std::max(due, d->link_free);
        d->link_free = due + long(ns_per_byte * double(n));
      }
      sleep_until(due);
      for (size_t put = 0; put < n;) {
        ssize_t w = write(d->to, item.second.data() + off + put, n - put);
        if (w <= 0) {
          shutdown(d->from, SHUT_RD);
          return;
        }
        put += size_t(w);
      }
      off += n;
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
  if (argc != 4 && argc != 5) {
    fprintf(stderr, "usage: delayproxy LISTEN_PORT TARGET_PORT DELAY_MS [RATE_MB]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  int listen_port = atoi(argv[1]);
  target_port = atoi(argv[2]);
  delay_ns = atol(argv[3]) * 1000000L;
  if (argc == 5 && atof(argv[4]) > 0) ns_per_byte = 1000.0 / atof(argv[4]);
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
