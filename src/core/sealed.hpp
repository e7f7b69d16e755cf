#pragma once
// Answers held in memory, handed to the page's process as a sealed in-memory
// file it reads them from: sealed against shrinking, growing and writing, so
// what the page reads is exactly the answer.
#include <cstdint>
#include <string_view>

namespace velmor {

// An open descriptor (close-on-exec) of a sealed memory file holding `data`;
// throws Error with the system's text when one cannot be made.
int sealed_copy(std::string_view data);

}  // namespace velmor
