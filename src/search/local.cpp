#include "search/local.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "search/byte_searcher.hpp"
#include "search/walker.hpp"
#include "sftp/exec.hpp"

namespace velmor::search {

std::atomic<uint64_t> PANNEAU{0};

void to_json(Json& j, const Hit& h) {
  j = Json::object();
  j["path"] = h.path;
  j["line"] = h.line;
  j["text"] = h.text;
}

std::string first_chars(std::string s, size_t n) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == n) {
        s.resize(i);
        break;
      }
      ++chars;
    }
  }
  return s;
}

namespace {

// A reusable read buffer that is never zero-filled.
struct Buffer {
  std::unique_ptr<char[]> data;
  size_t cap = 0, size = 0;
  void reserve(size_t n) {
    if (n <= cap) return;
    size_t c = std::max(n, cap * 2);
    std::unique_ptr<char[]> d(new char[c]);
    if (size) std::memcpy(d.get(), data.get(), size);
    data = std::move(d);
    cap = c;
  }
};

// Reads a regular file whole into `buf`; false when it is not one, is too
// large, or cannot be read.
bool read_file(const std::string& path, Buffer& buf) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) > kMaxSearchedFile) {
    ::close(fd);
    return false;
  }
  buf.size = 0;
  buf.reserve(size_t(st.st_size) + 1);  // one more: a file that grew is noticed
  for (;;) {
    if (buf.size == buf.cap) {
      if (buf.size > kMaxSearchedFile) break;
      buf.reserve(std::min<size_t>(buf.cap * 2, kMaxSearchedFile + 1));
    }
    ssize_t r = ::read(fd, buf.data.get() + buf.size, buf.cap - buf.size);
    if (r < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    if (r == 0) break;
    buf.size += size_t(r);
    // the listed size read: the file as it was when opened, without one
    // more call to see the end
    if (buf.size == size_t(st.st_size)) break;
  }
  ::close(fd);
  return buf.size <= kMaxSearchedFile;
}

}  // namespace

std::vector<Hit> local_search_native(const std::string& root, const std::string& pattern, bool regex, size_t limit,
                                     std::optional<uint64_t> generation, size_t threads) {
  Pattern compiled(pattern, regex);  // throws for an invalid expression, before any file is read
  if (threads == 0) threads = walker_threads();

  struct PerThread {
    std::unique_ptr<ByteSearcher> searcher;
    Buffer buf;
    std::vector<Hit> hits;
  };
  std::vector<PerThread> per(threads);
  std::mutex mu;
  std::vector<Hit> result;
  std::atomic<bool> stop{false};

  walk(root, threads, [&](const WalkFile& f) {
    if (stop.load(std::memory_order_relaxed)) return false;
    if (generation && PANNEAU.load(std::memory_order_relaxed) != *generation) return false;
    PerThread& t = per[f.thread];
    if (!read_file(f.path, t.buf)) return true;
    const char* data = t.buf.data.get();
    size_t n = t.buf.size;
    if (std::memchr(data, 0, std::min(n, kBinaryProbe))) return true;
    if (!t.searcher) t.searcher = std::make_unique<ByteSearcher>(compiled);
    t.hits.clear();
    std::string path;
    t.searcher->search(data, n, [&](uint32_t line, size_t ls, size_t le) {
      if (path.empty()) path = sftp::lossy_utf8(f.path);
      if (le > ls && data[le - 1] == '\r') --le;
      // at most 300 characters take at most 1200 bytes
      std::string_view raw(data + ls, std::min<size_t>(le - ls, kHitText * 4));
      t.hits.push_back(Hit{path, line, first_chars(sftp::lossy_utf8(raw))});
    });
    if (t.hits.empty()) return true;
    std::lock_guard<std::mutex> l(mu);
    result.insert(result.end(), std::make_move_iterator(t.hits.begin()), std::make_move_iterator(t.hits.end()));
    if (result.size() >= limit) {
      stop = true;
      return false;
    }
    return true;
  });

  std::stable_sort(result.begin(), result.end(), [](const Hit& a, const Hit& b) {
    int c = a.path.compare(b.path);
    return c < 0 || (c == 0 && a.line < b.line);
  });
  if (result.size() > limit) result.resize(limit);
  return result;
}

}  // namespace velmor::search
