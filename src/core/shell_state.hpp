#pragma once
// States of the print flow and of files handed over by the system.
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmor {

struct PrintJob {
  std::mutex m;
  std::optional<std::pair<std::string, std::string>> job;  // (title, html)
};

struct Opened {
  std::mutex m;
  std::vector<std::string> paths;
};

}  // namespace velmor
