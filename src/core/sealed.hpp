#pragma once
// Answers held in memory, handed to the page's process as a sealed in-memory
// file it reads them from: sealed against shrinking, growing and writing, so
// what the page reads is exactly the answer.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velmor {

// An open descriptor (close-on-exec) of a sealed memory file holding `data`;
// throws Error with the system's text when one cannot be made.
int sealed_copy(std::string_view data);

// A memory file filled piece by piece, then sealed. The bytes reach it
// through the kernel, never through fresh pages of this process: a large
// answer received straight into one costs no first touch of new memory.
class SealedFile {
 public:
  SealedFile();  // throws Error with the system's text
  ~SealedFile();
  SealedFile(const SealedFile&) = delete;
  SealedFile& operator=(const SealedFile&) = delete;

  // Appends n bytes; throws Error with the system's text.
  void append(const char* data, size_t n);
  uint64_t size() const { return size_; }
  // Seals the file and hands its descriptor over (the caller closes it);
  // throws Error with the system's text.
  int seal();

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

}  // namespace velmor
