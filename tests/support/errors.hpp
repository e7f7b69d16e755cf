#pragma once
// The text of the Error a call throws, or "" when it throws none.
#include <functional>
#include <string>

#include "core/error.hpp"

namespace velmor::test {

inline std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.text();
  }
  return "";
}

}  // namespace velmor::test
