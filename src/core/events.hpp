#pragma once
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace velmor {

// Where modules publish events for the interface. The bridge delivers them to
// every window in batches; tests replace it with a Recorder.
class Events {
 public:
  virtual ~Events() = default;
  // Returns false when the name is not a valid event name or delivery failed.
  virtual bool emit(std::string_view name, Json payload) = 0;

  // Letters, digits, '-', '/', ':' and '_' only, not empty.
  static bool valid_name(std::string_view name);
};

// Keeps every event; thread-safe. For tests and for start-up before a window exists.
class RecordingEvents : public Events {
 public:
  bool emit(std::string_view name, Json payload) override;
  std::vector<std::pair<std::string, Json>> take();
  std::vector<std::pair<std::string, Json>> snapshot() const;

 private:
  mutable std::mutex m_;
  std::vector<std::pair<std::string, Json>> got_;
};

}  // namespace velmor
