// agents.json as the strict reader takes it: what it accepts is written back
// and read again to the same list.
#include "agents/agents.hpp"
#include "core/error.hpp"
#include "fuzz.hpp"

using namespace velmor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<agents::Agent> list;
  try {
    list = agents::parse(std::string(fuzz::text(data, size)));
  } catch (const Error&) {
    return 0;
  }
  Json j = list;
  FUZZ_CHECK(agents::parse(j.dump(2)) == list);
  return 0;
}
