#pragma once
// One-shot URLs for large answers the page fetches once
// (velmor://app/.ticket/NAME): the way when no page-process carrier is there.
#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace velmor::bridge {

struct Ticket {
  GBytes* bytes = nullptr;        // from memory, or
  std::shared_ptr<const int> fd;  // the first `size` bytes of an open file
  uint64_t size = 0;
  const char* mime = "application/octet-stream";
  gint64 created = 0;
};

class Tickets {
 public:
  // The URL that answers `t` once.
  std::string put(Ticket t);
  // Answers the app scheme's request for the ticket `name` and spends it.
  void serve(WebKitURISchemeRequest* req, const std::string& name);
  // Drops the tickets not fetched within a minute.
  void expire();

 private:
  std::mutex m_;
  std::vector<std::pair<std::string, Ticket>> items_;  // few at a time
};

}  // namespace velmor::bridge
