#pragma once
// The live counters of one running transfer, shared by the worker, its
// progress ticker, the copy operations (sftp, ftp) and the cancel command.
#include <atomic>
#include <cstdint>
#include <memory>

namespace velmor::copie {

struct Prog {
  std::shared_ptr<std::atomic<uint64_t>> bytes = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace velmor::copie
