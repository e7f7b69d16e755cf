#include "search/local.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/fd.hpp"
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

constexpr size_t kChunk = 131072;

// The buffers of one walker thread: a small window that stays in the cache
// while a file is only tested for the required literal, and the whole file
// once it may match.
struct Reader {
  Buffer window, whole;
  const char* data = nullptr;
  size_t size = 0;
};

bool read_some(int fd, char* to, size_t want, size_t& got) {
  for (;;) {
    ssize_t r = ::read(fd, to, want);
    if (r >= 0) {
      got = size_t(r);
      return true;
    }
    if (errno != EINTR) return false;
  }
}

// Reads a regular file into `rd` (data, size): false when it is not one, is
// larger than the bound, cannot be read, is binary (a NUL in its first
// 8 KiB, read first), or cannot match (no required literal in it: such a
// file goes through the small window only, chunk by chunk, and is never
// held whole).
bool read_file(const std::string& path, Reader& rd, const ByteSearcher& searcher) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  const int fd = file.get();
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) > kMaxSearchedFile) return false;
  const size_t listed = size_t(st.st_size);
  auto binary = [](const char* d, size_t n) { return std::memchr(d, 0, std::min(n, kBinaryProbe)) != nullptr; };
  size_t total = 0;
  bool end = false;
  Buffer& whole = rd.whole;
  whole.size = 0;
  const bool literal = searcher.prefilter() && searcher.needle_size() < kChunk / 2;
  const bool lines = !searcher.prefilter() && searcher.line_test();
  if (literal || lines) {
    Buffer& w = rd.window;
    w.size = 0;
    w.reserve(kChunk);
    const size_t overlap = literal ? searcher.needle_size() - 1 : 0;
    size_t tested = 0;
    bool probed = false, slid = false, candidate = false;
    while (!candidate) {
      if (w.size == w.cap) {
        if (literal) {  // keep only what a literal cut at the edge needs
          std::memmove(w.data.get(), w.data.get() + w.size - overlap, overlap);
          w.size = tested = overlap;
        } else {              // keep the line cut at the edge
          if (tested == 0) {  // a line longer than the window: read it whole
            candidate = true;
            slid = true;
            break;
          }
          size_t keep_from = tested;
          std::memmove(w.data.get(), w.data.get() + keep_from, w.size - keep_from);
          w.size -= keep_from;
          tested = 0;
        }
        slid = true;
      }
      size_t want = probed ? w.cap - w.size : std::min(w.cap, kBinaryProbe) - w.size;
      size_t got = 0;
      if (!read_some(fd, w.data.get() + w.size, want, got)) return false;
      w.size += got;
      total += got;
      end = got == 0 || total == listed;
      if (total > kMaxSearchedFile) return false;
      if (!probed && (w.size >= kBinaryProbe || end)) {
        probed = true;
        if (binary(w.data.get(), w.size)) return false;
      }
      if (probed && literal && w.size > tested) {
        candidate = searcher.holds_required(w.data.get(), tested > overlap ? tested - overlap : 0, w.size);
        tested = w.size;
      } else if (probed && lines) {
        // complete lines only, from the start of the first untested one;
        // the last piece waits for the rest of its line
        size_t upto = w.size;
        bool complete = end;
        if (!end) {
          const void* nl = w.size > tested ? memrchr(w.data.get() + tested, '\n', w.size - tested) : nullptr;
          if (nl) {
            upto = size_t(static_cast<const char*>(nl) - w.data.get());
            complete = true;
          }
        }
        if (complete) {
          candidate = searcher.lines_may_match(w.data.get() + tested, upto - tested);
          tested = end ? w.size : upto + 1;  // where the unfinished line starts: what a slide keeps
        }
      }
      if (end && !candidate) return false;
    }
    if (end && !slid) {  // the whole file is in the window
      rd.data = w.data.get();
      rd.size = w.size;
      return true;
    }
    whole.reserve(std::max(listed, total) + 1);
    if (!slid) {
      std::memcpy(whole.data.get(), w.data.get(), w.size);
      whole.size = w.size;
    } else {
      // what slid out of the window is read again, from the page cache
      while (whole.size < total) {
        ssize_t r = ::pread(fd, whole.data.get() + whole.size, total - whole.size, off_t(whole.size));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        whole.size += size_t(r);
      }
    }
  } else {
    whole.reserve(listed + 1);  // one more: a file that grew is noticed
  }
  bool probed = whole.size > 0;
  while (!end) {
    if (whole.size == whole.cap) {
      if (whole.size > kMaxSearchedFile) return false;
      whole.reserve(std::min<size_t>(whole.cap * 2, kMaxSearchedFile + 1));
    }
    size_t want = probed ? whole.cap - whole.size : std::min(whole.cap, kBinaryProbe) - whole.size;
    size_t got = 0;
    if (!read_some(fd, whole.data.get() + whole.size, want, got)) return false;
    whole.size += got;
    // the listed size read: the file as it was when opened, without one
    // more call to see the end
    end = got == 0 || whole.size == listed;
    if (!probed && (whole.size >= kBinaryProbe || end)) {
      probed = true;
      if (binary(whole.data.get(), whole.size)) return false;
    }
  }
  if (whole.size > kMaxSearchedFile) return false;
  rd.data = whole.data.get();
  rd.size = whole.size;
  return true;
}

}  // namespace

std::vector<Hit> local_search_native(const std::string& root, const std::string& pattern, bool regex, size_t limit,
                                     std::optional<uint64_t> generation, size_t threads) {
  Pattern compiled(pattern, regex);  // throws for an invalid expression, before any file is read
  if (threads == 0) threads = walker_threads();

  struct PerThread {
    std::unique_ptr<ByteSearcher> searcher;
    Reader reader;
    std::vector<Hit> hits;
  };
  std::vector<PerThread> per(threads);
  std::mutex mu;
  // each file's hits, already in line order: only the files need sorting
  std::vector<std::vector<Hit>> files;
  size_t total = 0;
  std::atomic<bool> stop{false};

  walk(root, threads, [&](const WalkFile& f) {
    if (stop.load(std::memory_order_relaxed)) return false;
    if (generation && PANNEAU.load(std::memory_order_relaxed) > *generation) return false;
    PerThread& t = per[f.thread];
    if (!t.searcher) t.searcher = std::make_unique<ByteSearcher>(compiled);
    if (!read_file(f.path, t.reader, *t.searcher)) return true;
    const char* data = t.reader.data;
    size_t n = t.reader.size;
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
    total += t.hits.size();
    files.push_back(std::move(t.hits));
    t.hits = {};
    if (total >= limit) {
      stop = true;
      return false;
    }
    return true;
  });

  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.front().path < b.front().path; });
  std::vector<Hit> result;
  result.reserve(std::min(total, limit));
  for (auto& f : files)
    for (auto& h : f) {
      if (result.size() == limit) return result;
      result.push_back(std::move(h));
    }
  return result;
}

}  // namespace velmor::search
