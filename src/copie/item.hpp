#pragma once
// One planned copy step of a transfer (memory only, no JSON form). Walks fill
// the source side; the transfer worker fills in the destinations. Below the
// protocols and transfers alike, so that neither includes the other.
#include <cstdint>
#include <string>

namespace velmor::copie {

struct Item {
  std::string source;
  std::string destination;
  uint64_t size = 0;
  bool is_dir = false;
};

}  // namespace velmor::copie
