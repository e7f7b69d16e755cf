#pragma once
#include <cstdint>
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
  // An event of one stream (a terminal's output): a stream's events keep their
  // order, and a stream with a backlog never holds up other streams' events.
  // `payload_json` is the payload already written as JSON text (large output
  // costs no second serialisation). By default, an ordinary emit.
  virtual bool emit_stream(std::string_view stream, std::string_view name, std::string payload_json);
  // Output bytes of stream `stream`: the event's payload is {"id": id, "data":
  // base64 of the bytes}. The bridge may carry the bytes raw to the page
  // (which then also finds them as `bytes`, a Uint8Array). By default, the
  // payload written as JSON text.
  virtual bool emit_bytes(std::string_view stream, std::string_view name, uint32_t id, std::string_view bytes);

  // Letters, digits, '-', '/', ':' and '_' only, not empty.
  static bool valid_name(std::string_view name);
};

// Keeps every event; thread-safe. For tests and for start-up before a window exists.
// The payload {"id": id, "data": base64 of the bytes} as JSON text, written
// directly (terminal output: no escaping to look for, no copies).
std::string id_data_json(uint32_t id, const char* bytes, size_t n);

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
