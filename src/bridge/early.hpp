#pragma once
// Early answers: the bytes of a command's answer handed to the page process
// while the command still writes them.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "bridge/bridge.hpp"

namespace velmor::bridge {

// The memory file goes to the page process as soon as it is announced, with
// the read end of a pipe on which the handler's progress arrives (8-byte
// counts of final leading bytes, then kCommit once the command's answer is
// that very file). The page process copies each part as it comes, so its copy
// ends right after the last byte. Anything else (another answer, an error, a
// page that could not take it) goes the ordinary way.
class Bridge::Streamed : public Early, public std::enable_shared_from_this<Streamed> {
 public:
  Streamed(Bridge* bridge, WebKitWebView* view) : bridge_(bridge), view_(view) {}
  ~Streamed() override { close_pipe(); }

  bool start(int fd, uint64_t size) override;
  void progress(uint64_t done) override;
  // On the main thread, with the command's answer.
  void finish(Answer a, std::function<void(std::string)> done);

 private:
  static constexpr uint64_t kCommit = UINT64_MAX;

  void put(uint64_t v);
  void close_pipe();
  void send(int ro, int r);
  static void replied(GObject* view, GAsyncResult* res, gpointer pending);
  // Once both the answer and the page's reply are here.
  void settle();

  Bridge* bridge_;
  WebKitWebView* view_;
  std::mutex m_;  // guards what the handler's thread touches
  bool started_ = false;
  int pipe_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  uint64_t size_ = 0;
  // Main thread only.
  std::string id_;
  bool replied_ = false, taken_ = false;
  Answer answer_;
  std::function<void(std::string)> done_;
};

}  // namespace velmor::bridge
