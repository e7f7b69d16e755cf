#include "watch/watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>

#include "core/error.hpp"
#include "fs/codec.hpp"
#include "fs/path.hpp"

namespace velmor::watch {

namespace {

// Every kind but access (open, read, close): creation, data, metadata, names,
// removal, and the folder itself going away.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                           IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// How often a lost folder is looked for again.
constexpr auto kRetry = std::chrono::milliseconds(200);

}  // namespace

Watcher::Watcher(Events& events, std::chrono::milliseconds window) : events_(events), window_(window) {
  fd_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd_.valid()) throw Error(fs::err(errno));
  wake_.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake_.valid()) throw Error(fs::err(errno));
  thread_ = std::thread([this] { run(); });
}

Watcher::~Watcher() {
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

bool Watcher::add(const std::string& dir) {
  std::lock_guard<std::mutex> l(m_);
  lost_.erase(dir);
  if (wds_.count(dir)) return true;
  int wd = inotify_add_watch(fd_.get(), dir.c_str(), kMask);
  if (wd < 0) return false;
  // A link and its folder share one descriptor: keep both names.
  auto& names = paths_[wd];
  names.push_back(dir);
  wds_[dir] = wd;
  return true;
}

void Watcher::remove(const std::string& dir) {
  std::lock_guard<std::mutex> l(m_);
  lost_.erase(dir);
  auto it = wds_.find(dir);
  if (it == wds_.end()) return;
  int wd = it->second;
  wds_.erase(it);
  auto& names = paths_[wd];
  std::erase(names, dir);
  if (names.empty()) {
    paths_.erase(wd);
    (void)inotify_rm_watch(fd_.get(), wd);
  }
}

// Called with m_ held: the folders of a descriptor that went away are lost
// (looked for again later) and reported as changed.
void Watcher::forget_wd(int wd, bool rm, std::vector<std::string>& batch) {
  auto it = paths_.find(wd);
  if (it == paths_.end()) return;
  for (const auto& p : it->second) {
    wds_.erase(p);
    lost_.insert(p);
    batch.push_back(p);
  }
  paths_.erase(it);
  if (rm) (void)inotify_rm_watch(fd_.get(), wd);
}

void Watcher::read_events(std::vector<std::string>& out) {
  alignas(struct inotify_event) char buf[64 * 1024];
  std::vector<std::string> found;
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // EAGAIN: drained
    }
    if (n == 0) break;
    std::lock_guard<std::mutex> l(m_);
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<struct inotify_event*>(p);
      p += sizeof(struct inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        // Changes were lost: every watched folder may have changed.
        for (const auto& [dir, wd] : wds_) found.push_back(dir);
        continue;
      }
      if (ev->mask & IN_IGNORED) {
        // The watch is gone (folder deleted or its file system unmounted).
        forget_wd(ev->wd, false, found);
        continue;
      }
      if (ev->mask & IN_MOVE_SELF) {
        // The watch would follow the folder to its new place, under the old
        // name: drop it and wait for a folder at the watched path.
        forget_wd(ev->wd, true, found);
        continue;
      }
      auto it = paths_.find(ev->wd);
      if (it == paths_.end()) continue;
      for (const auto& dir : it->second) {
        if (ev->len > 0 && ev->name[0]) found.push_back(fs::join(dir, ev->name));
        else found.push_back(dir);
      }
    }
  }
  for (auto& f : found) out.push_back(fs::valid_utf8(f));
}

void Watcher::retry_lost(std::vector<std::string>& out) {
  std::lock_guard<std::mutex> l(m_);
  for (auto it = lost_.begin(); it != lost_.end();) {
    struct stat st;
    int wd = -1;
    if (::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) wd = inotify_add_watch(fd_.get(), it->c_str(), kMask);
    if (wd < 0) {
      ++it;
      continue;
    }
    paths_[wd].push_back(*it);
    wds_[*it] = wd;
    // Back again: whatever it holds now is new to the interface.
    out.push_back(fs::valid_utf8(*it));
    it = lost_.erase(it);
  }
}

void Watcher::run() {
  using clock = std::chrono::steady_clock;
  std::vector<std::string> pending;
  std::unordered_set<std::string> seen;
  clock::time_point deadline{};
  clock::time_point next_retry = clock::now() + kRetry;
  auto take = [&](std::vector<std::string>& got) {
    if (got.empty()) return;
    if (pending.empty()) deadline = clock::now() + window_;
    for (auto& p : got)
      if (seen.insert(p).second) pending.push_back(std::move(p));
    got.clear();
  };
  for (;;) {
    bool lost;
    {
      std::lock_guard<std::mutex> l(m_);
      lost = !lost_.empty();
    }
    int timeout = -1;
    auto now = clock::now();
    auto until = [&](clock::time_point t) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
      return static_cast<int>(std::max<long long>(0, ms));
    };
    if (!pending.empty()) timeout = until(deadline);
    if (lost) timeout = timeout < 0 ? until(next_retry) : std::min(timeout, until(next_retry));

    struct pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    int r = ::poll(fds, 2, timeout);
    if (r < 0 && errno != EINTR) break;
    if (r > 0 && (fds[1].revents & POLLIN)) break;

    std::vector<std::string> got;
    if (r > 0 && (fds[0].revents & POLLIN)) read_events(got);
    take(got);
    now = clock::now();
    if (lost && now >= next_retry) {
      retry_lost(got);
      take(got);
      next_retry = now + kRetry;
    } else if (!lost) {
      next_retry = now + kRetry;
    }
    if (!pending.empty() && clock::now() >= deadline) {
      Json paths = Json::array();
      for (auto& p : pending) paths.push_back(std::move(p));
      pending.clear();
      seen.clear();
      (void)events_.emit("fs-changed", std::move(paths));
    }
  }
}

}  // namespace velmor::watch
