#include "core/events.hpp"

namespace velmor {

bool Events::valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool RecordingEvents::emit(std::string_view name, Json payload) {
  if (!valid_name(name)) return false;
  std::lock_guard<std::mutex> l(m_);
  got_.emplace_back(std::string(name), std::move(payload));
  return true;
}

std::vector<std::pair<std::string, Json>> RecordingEvents::take() {
  std::lock_guard<std::mutex> l(m_);
  return std::exchange(got_, {});
}

std::vector<std::pair<std::string, Json>> RecordingEvents::snapshot() const {
  std::lock_guard<std::mutex> l(m_);
  return got_;
}

}  // namespace velmor
