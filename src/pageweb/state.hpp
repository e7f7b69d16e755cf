#pragma once
// The web-page previews by preview id.
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace velmor::pageweb {

struct Page;

struct Pages {
  std::mutex m;
  std::map<std::string, std::shared_ptr<Page>> by_id;
};

}  // namespace velmor::pageweb
