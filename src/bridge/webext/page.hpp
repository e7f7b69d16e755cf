#pragma once
// What the page-process extension's handlers share: the page's main frame,
// whether it shows the app, the reply to a message of the shell, and the
// copy of a carried file into an array's storage.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace velmor::webext {

inline WebKitFrame* main_frame(WebKitWebPage* page) {
  return static_cast<WebKitFrame*>(g_object_get_data(G_OBJECT(page), "velmor-main-frame"));
}

inline bool shows_app(WebKitWebPage* page) {
  WebKitFrame* frame = main_frame(page);
  const char* uri = frame ? webkit_frame_get_uri(frame) : nullptr;
  return uri && g_str_has_prefix(uri, "velmor://app/");
}

inline void reply(WebKitUserMessage* message, const std::string& error) {
  webkit_user_message_send_reply(
      message, webkit_user_message_new(error.empty() ? "ok" : "error",
                                       error.empty() ? nullptr : g_variant_new_string(error.c_str())));
}

// 2 MiB pages under a large array's storage while it is filled: fresh memory
// costs per page touched (on virtual machines per page the host backs too),
// and 512 times fewer pages make the fill several times quicker. Only whole
// blocks inside the array are advised, and only where the system gives such
// pages on request alone; the advice is taken back once the array is full,
// so the allocator's later small objects in that range are never gathered
// into 2 MiB pages they would mostly leave empty.
inline bool huge_pages_on_request() {
  static const bool on = [] {
    char mode[128] = {};
    int fd = ::open("/sys/kernel/mm/transparent_hugepage/enabled", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t got = ::read(fd, mode, sizeof mode - 1);
    ::close(fd);
    return got > 0 && std::strstr(mode, "[madvise]") != nullptr;
  }();
  return on;
}

inline void advise_huge_pages(char* data, uint64_t size, bool on) {
  constexpr uintptr_t kHuge = 2u << 20;
  uintptr_t a = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  uintptr_t b = (reinterpret_cast<uintptr_t>(data) + size) & ~(kHuge - 1);
  if (b > a && huge_pages_on_request())
    ::madvise(reinterpret_cast<void*>(a), b - a, on ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
}

// Reads [from, to) of the file into the same range of `data` (a fresh array's
// storage); an error text or "". Each slice's pages are made present by one
// call before the read fills them: taken one fault at a time they cost
// several times as long, and the faults of the reading threads hold up the
// page's own thread, whose allocator waits on the same address-space lock, so
// the page missed frames. Kernels without that call fault as before.
inline std::string fill(int fd, char* data, uint64_t from, uint64_t to) {
  constexpr uint64_t kSlice = 1u << 20;
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  while (from < to) {
    uint64_t end = std::min(to, from + kSlice);
    uintptr_t a = (reinterpret_cast<uintptr_t>(data + from) + page - 1) & ~(page - 1);
    uintptr_t b = reinterpret_cast<uintptr_t>(data + end) & ~(page - 1);
    if (b > a) ::madvise(reinterpret_cast<void*>(a), b - a, MADV_POPULATE_WRITE);
    while (from < end) {
      ssize_t got = ::pread(fd, data + from, static_cast<size_t>(end - from), static_cast<off_t>(from));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return g_strerror(errno);
      if (got == 0) return "shorter than announced";
      from += static_cast<uint64_t>(got);
    }
  }
  return {};
}

// Event batches whose output bytes travel raw (events.cpp).
void watch_events(WebKitWebPage* page);

}  // namespace velmor::webext
