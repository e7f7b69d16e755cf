// clients.json as the strict reader takes it: what it accepts is written back
// and read again to the same text.
#include "clients/clients.hpp"
#include "core/error.hpp"
#include "fuzz.hpp"

using namespace velmor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<clients::Client> list;
  try {
    list = clients::parse_list(std::string(fuzz::text(data, size)));
  } catch (const Error&) {
    return 0;
  }
  std::string once = clients::dump_list(list);
  FUZZ_CHECK(clients::dump_list(clients::parse_list(once)) == once);
  return 0;
}
