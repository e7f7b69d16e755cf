#pragma once
// The asynchronous runtime: a pool of worker threads for asynchronous commands
// and blocking work, and the hand-back to the main thread.
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace velmor {

class Runtime {
 public:
  // Threads are started on demand (work here blocks on networks and disks, so a
  // fixed small pool would let one slow server stall everything) and leave after
  // a while idle.
  explicit Runtime(size_t max_threads = 64);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void spawn(std::function<void()> job);
  // Threads running a job now.
  size_t busy();

  // Runs jobs of one named lane one after another, in the order given, off the
  // calling thread; different lanes run side by side.
  void serial(const std::string& lane, std::function<void()> job);

  // Runs fn on the pool and waits for its result (for code already off the main
  // thread that needs a blocking step done elsewhere).
  template <class F>
  auto run_blocking(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto fut = task->get_future();
    spawn([task] { (*task)(); });
    return fut.get();
  }

  // Queues fn on the GLib main context (the GTK main thread). Safe from any thread.
  static void on_main(std::function<void()> fn);
  static bool is_main_thread();

 private:
  void worker();
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  size_t max_, threads_ = 0, idle_ = 0;
  bool stop_ = false;
  std::condition_variable gone_;
  struct Lane {
    std::deque<std::function<void()>> jobs;
    bool running = false;
  };
  std::mutex lanes_m_;
  std::map<std::string, Lane> lanes_;
};

}  // namespace velmor
