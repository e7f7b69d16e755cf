#pragma once
#include <stdexcept>
#include <string>

namespace velmor {

// A failure whose text goes to the interface unchanged (French sentence,
// library text or reserved code such as "CONFLIT").
class Error : public std::runtime_error {
 public:
  explicit Error(std::string text) : std::runtime_error(std::move(text)) {}
  const char* text() const noexcept { return what(); }
};

}  // namespace velmor
