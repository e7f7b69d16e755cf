#pragma once
// The print job waiting for its window and the files handed over by the
// system, until the page takes them.
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmor::shell {

struct PrintJob {
  std::mutex m;
  std::optional<std::pair<std::string, std::string>> job;  // (title, html)
};

struct Opened {
  std::mutex m;
  std::vector<std::string> paths;
};

struct State {
  PrintJob print;
  Opened opened;
};

}  // namespace velmor::shell
