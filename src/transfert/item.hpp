#pragma once
// One planned copy step of a transfer (memory only, no JSON form). Walks fill
// the source side; the transfer worker fills in the destinations.
#include <cstdint>
#include <string>

namespace velmor::transfert {

struct Item {
  std::string source;
  std::string destination;
  uint64_t size = 0;
  bool is_dir = false;
};

}  // namespace velmor::transfert
