/*
 * Hands a command's answer file to the page process while the command still writes it. start,
 * called from the handler's thread, records the file's device and inode, opens a pipe and queues
 * send on the main thread; progress then writes byte counts on that pipe. finish writes kCommit
 * only if the answer is that same file, and settle waits for both the answer and the page's reply
 * before choosing the buffer reply or the ordinary answer path.
 */
#include "bridge/early.hpp"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velmor::bridge {

// A second call returns false, as does a failure to reopen, stat or make the pipe; started_ stays
// set, so the stream is never tried again.
bool Bridge::Streamed::start(int fd, uint64_t size) {
  std::lock_guard<std::mutex> l(m_);
  if (started_) return false;
  started_ = true;
  struct stat st;
  int p[2];
  // The page process gets a description of its own that can only read.
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  int ro = ::open(link.c_str(), O_RDONLY | O_CLOEXEC);
  if (ro < 0 || ::fstat(fd, &st) != 0 || ::pipe2(p, O_CLOEXEC) != 0) {
    if (ro >= 0) ::close(ro);
    return false;
  }
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  size_ = size;
  pipe_ = p[1];
  // The shared pointer keeps this object alive until send runs on the main thread.
  Runtime::on_main([self = shared_from_this(), ro, r = p[0]] { self->send(ro, r); });
  return true;
}

void Bridge::Streamed::progress(uint64_t done) {
  std::lock_guard<std::mutex> l(m_);
  put(done);
}

void Bridge::Streamed::finish(Answer a, std::function<void(std::string)> done) {
  struct stat st;
  bool same = false;
  {
    std::lock_guard<std::mutex> l(m_);
    // The answer counts only if it is the very file announced, with the same device, inode and
    // size; otherwise the pipe closes without kCommit.
    same = pipe_ >= 0 && a.kind == Answer::Kind::File && a.fd && a.size == size_ && ::fstat(*a.fd, &st) == 0 &&
           st.st_dev == dev_ && st.st_ino == ino_;
    if (same) put(kCommit);
    close_pipe();
  }
  if (!same) return bridge_->answer(view_, std::move(a), std::move(done));
  answer_ = std::move(a);
  done_ = std::move(done);
  settle();
}

void Bridge::Streamed::put(uint64_t v) {
  if (pipe_ < 0) return;
  // Eight bytes never split in a pipe; a page process gone leaves EPIPE.
  while (::write(pipe_, &v, sizeof v) < 0 && errno == EINTR) {
  }
}

void Bridge::Streamed::close_pipe() {
  if (pipe_ >= 0) ::close(pipe_);
  pipe_ = -1;
}

void Bridge::Streamed::send(int ro, int r) {
  id_ = "a" + std::to_string(++bridge_->carried_);
  GUnixFDList* fds = g_unix_fd_list_new();
  g_unix_fd_list_append(fds, ro, nullptr);
  g_unix_fd_list_append(fds, r, nullptr);
  ::close(ro);
  ::close(r);
  WebKitUserMessage* msg = webkit_user_message_new_with_fd_list(
      "velmor-stream", g_variant_new("(st)", id_.c_str(), static_cast<guint64>(size_)), fds);
  g_object_unref(fds);
  g_object_ref(view_);
  // The view reference and the heap-held shared pointer are released in replied.
  webkit_web_view_send_message_to_page(view_, msg, nullptr, replied, new std::shared_ptr<Streamed>(shared_from_this()));
}

void Bridge::Streamed::replied(GObject* view, GAsyncResult* res, gpointer pending) {
  std::unique_ptr<std::shared_ptr<Streamed>> self(static_cast<std::shared_ptr<Streamed>*>(pending));
  GError* err = nullptr;
  WebKitUserMessage* r = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), res, &err);
  (*self)->taken_ = r && !g_strcmp0(webkit_user_message_get_name(r), "ok");
  if (r) g_object_unref(r);
  if (err) g_error_free(err);
  (*self)->replied_ = true;
  (*self)->settle();
  g_object_unref(view);
}

void Bridge::Streamed::settle() {
  // Whichever of finish and replied comes second delivers, and done_ is cleared first so the reply
  // goes out once.
  if (!replied_ || !done_) return;
  auto done = std::move(done_);
  done_ = nullptr;
  if (taken_) return done(Shape::of(answer_).reply("buf", id_, size_));
  bridge_->answer(view_, std::move(answer_), std::move(done));
}

}  // namespace velmor::bridge
