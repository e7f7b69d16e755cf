/*
 * A walk seeds one shared stack with a ready job for the root, then runs a worker on the calling
 * thread and on threads-1 others. Workers pop jobs from the top: an empty file list means a folder
 * to list with do_dir, which pushes its subfolders and batches of its files, while a batch goes
 * straight to do_files. busy counts jobs popped but not finished, and an empty stack with busy at
 * zero is the end of the walk. The quit flag, set when on_file answers false, stops workers from
 * taking or starting jobs.
 */
#include "search/walker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "search/ignore_stack.hpp"

namespace velmor::search {

namespace {

// Files per handed-out job: a folder with 200 files pushes three batches of 64 taken from its tail
// and keeps the first 8 for its own thread.
constexpr size_t kFilesPerJob = 64;

struct Job {
  IgnoreNode node;                 // of `dir` itself when ready, else of its parent
  bool ready = false;              // `node` is already dir's (the root)
  std::string dir;                 // "" for "/"
  std::vector<std::string> files;  // not empty: a batch of files to hand out
};

// State shared by all workers; stack and busy are read and changed only under mu, dev is the
// root's device, and on_file points at walk's argument, which outlives every thread because walk
// joins them before returning.
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Job> stack;
  size_t busy = 0;
  std::atomic<bool> quit{false};
  dev_t dev = 0;
  const std::function<bool(const WalkFile&)>* on_file = nullptr;

  void push(Job j) {
    {
      std::lock_guard<std::mutex> l(mu);
      stack.push_back(std::move(j));
    }
    cv.notify_one();
  }
};

// A relaxed load of quit is enough: it only stops further calls, and a false answer sets it and
// wakes every waiting worker so they see it and exit.
void do_files(Shared& s, const std::vector<std::string>& files, size_t tid) {
  for (auto& f : files) {
    if (s.quit.load(std::memory_order_relaxed)) return;
    if (!(*s.on_file)(WalkFile{f, tid})) {
      s.quit = true;
      s.cv.notify_all();
      return;
    }
  }
}

void do_dir(Shared& s, Job& job, size_t tid) {
  const std::string open_path = job.dir.empty() ? "/" : job.dir;
  // Only the root may be reached through a link; every other folder is opened with O_NOFOLLOW, so
  // a link put in its place after the listing makes the open fail and the folder is skipped.
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (job.ready ? 0 : O_NOFOLLOW);
  int fd = ::open(open_path.c_str(), flags);
  if (fd < 0) return;
  struct stat st;
  // A folder whose device differs from the root's is not listed; the root itself is exempt because
  // its device defines s.dev.
  if (::fstat(fd, &st) != 0 || (!job.ready && st.st_dev != s.dev)) {
    ::close(fd);
    return;
  }
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  struct Ent {
    std::string name;
    bool dir;
  };
  std::vector<Ent> ents;
  bool has_ignore = false, has_gitignore = false, has_git = false;
  while (dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    // Skips "." and "..".
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    if (std::strcmp(n, ".git") == 0) {
      has_git = true;
      continue;
    }
    if (std::strcmp(n, "node_modules") == 0) continue;
    unsigned char type = e->d_type;
    // Where the listing gives no type, fstatat without following links decides; anything neither
    // folder nor regular file is mapped to DT_LNK so the next test drops it.
    if (type == DT_UNKNOWN) {
      struct stat es;
      if (::fstatat(::dirfd(d), n, &es, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(es.st_mode) ? DT_DIR : S_ISREG(es.st_mode) ? DT_REG : DT_LNK;
    }
    if (type != DT_DIR && type != DT_REG) continue;  // links, devices, sockets, FIFOs
    if (type == DT_REG) {
      if (std::strcmp(n, ".ignore") == 0) has_ignore = true;
      if (std::strcmp(n, ".gitignore") == 0) has_gitignore = true;
    }
    ents.push_back({n, type == DT_DIR});
  }
  ::closedir(d);
  // A child's ignore node can only be built after the listing, since it depends on whether this
  // folder holds .ignore, .gitignore or .git; the root reuses the node walk built for it.
  IgnoreNode node = job.ready ? job.node : IgnoreStack::child(job.node, job.dir, has_ignore, has_gitignore, has_git);
  std::vector<std::string> files;
  std::vector<Job> dirs;
  for (auto& e : ents) {
    // With the root "/" stored as "", its children come out as "/name" rather than "//name".
    std::string path = job.dir;
    path += '/';
    path += e.name;
    if (!node->trivial() && node->ignored(path, e.dir)) continue;
    if (e.dir) {
      // Subfolders carry this folder's node and ready=false, so each builds its own node from it
      // when listed.
      dirs.push_back(Job{node, false, std::move(path), {}});
    } else {
      files.push_back(std::move(path));
    }
  }
  if (!dirs.empty()) {
    {
      std::lock_guard<std::mutex> l(s.mu);
      // Pushed in reverse so the first-listed subfolder ends on top and is popped first.
      for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) s.stack.push_back(std::move(*it));
    }
    if (dirs.size() == 1) s.cv.notify_one();
    else s.cv.notify_all();
  }
  // Hand out all but the first batch of a large folder.
  while (files.size() > kFilesPerJob) {
    Job batch;
    batch.files.assign(std::make_move_iterator(files.end() - kFilesPerJob), std::make_move_iterator(files.end()));
    files.resize(files.size() - kFilesPerJob);
    s.push(std::move(batch));
  }
  do_files(s, files, tid);
}

// busy is raised under the same lock as the pop, so no other worker can see an empty stack with
// busy at zero while this job is running. Leaving when the stack is empty can only follow busy
// reaching zero, given the wait condition; the notify_all passes the exit on to the rest.
void worker(Shared& s, size_t tid) {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> l(s.mu);
      s.cv.wait(l, [&] { return s.quit || !s.stack.empty() || s.busy == 0; });
      if (s.quit || s.stack.empty()) {
        s.cv.notify_all();
        return;
      }
      job = std::move(s.stack.back());
      s.stack.pop_back();
      ++s.busy;
    }
    if (!s.quit.load(std::memory_order_relaxed)) {
      if (!job.files.empty()) {
        do_files(s, job.files, tid);
      } else {
        do_dir(s, job, tid);
      }
    }
    {
      std::lock_guard<std::mutex> l(s.mu);
      --s.busy;
      // The last job to finish with nothing stacked wakes the idle workers so they see the end and
      // return.
      if (s.busy == 0 && s.stack.empty()) s.cv.notify_all();
    }
  }
}

}  // namespace

size_t walker_threads() {
  unsigned n = std::thread::hardware_concurrency();
  if (n == 0) return 1;
  return std::min<size_t>(n, 12);
}

// Trailing slashes are stripped, so "/data/" and "/data" walk alike and "/" becomes "". The root
// must be a folder; stat follows links, so a link to a folder is accepted as root. A threads value
// of 0 runs as 1.
void walk(const std::string& root, size_t threads, const std::function<bool(const WalkFile&)>& on_file) {
  std::string dir = root;
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  struct stat st;
  if (::stat(dir.empty() ? "/" : dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  Shared s;
  s.dev = st.st_dev;
  s.on_file = &on_file;
  s.stack.push_back(Job{IgnoreStack::for_root(dir.empty() ? "/" : dir, global_excludes()), true, dir, {}});
  s.busy = 0;
  threads = std::max<size_t>(threads, 1);
  std::vector<std::thread> pool;
  for (size_t i = 1; i < threads; ++i) pool.emplace_back(worker, std::ref(s), i);
  worker(s, 0);
  for (auto& t : pool) t.join();
}

}  // namespace velmor::search
